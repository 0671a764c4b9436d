"""The Windows executable resources as the MinGW resource compiler built them
(the nibwright_windows_resources target): icon group 32512 with six PNG
images, the version record with the identity's strings, and the manifest's
Common-Controls 6.0.0.0 dependency."""
import importlib.util
import os
import shutil
import struct
import subprocess
import tempfile
import unittest
import xml.etree.ElementTree as ET

import winres
from package_info import package_info

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.path.dirname(os.path.dirname(HERE))
ICON_SIZES = (16, 24, 32, 48, 64, 256)
PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"
ASM = "{urn:schemas-microsoft-com:asm.v1}"


def read(path):
    with open(path, "rb") as f:
        return f.read()


class WindowsResourcesTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.info = package_info()
        path = cls.info["windows_res"]
        if not os.path.isfile(path):
            raise AssertionError(f"no compiled resources at {path}: build the nibwright_windows_resources target")
        cls.res = winres.entries(read(path))

    def test_icon_group_32512_holds_the_six_png_images(self):
        groups = [(name, body) for t, name, _, body in self.res if t == winres.RT_GROUP_ICON]
        self.assertEqual([name for name, _ in groups], [32512])
        group = winres.icon_group(groups[0][1])
        self.assertEqual([(w, h) for w, h, *_ in group], [(s, s) for s in ICON_SIZES])

        icons = {name: body for t, name, _, body in self.res if t == winres.RT_ICON}
        self.assertEqual(len(icons), len(ICON_SIZES), "icon images outside the group")
        for (w, h, colours, planes, bits, size, icon_id), px in zip(group, ICON_SIZES):
            with self.subTest(size=px):
                self.assertEqual((colours, planes, bits), (0, 1, 32))
                image = icons[icon_id]
                self.assertEqual(size, len(image))
                self.assertTrue(image.startswith(PNG_SIGNATURE), "not stored as PNG")
                self.assertEqual(struct.unpack(">IIBB", image[16:26]), (px, px, 8, 6), "not 32-bit RGBA")
                self.assertEqual(image, read(os.path.join(SOURCE_DIR, "icons", f"{px}x{px}.png")))

    def test_version_record_carries_the_identity(self):
        bodies = winres.find(self.res, winres.RT_VERSION, 1)
        self.assertEqual(len(bodies), 1)
        v = winres.version_info(bodies[0])
        fixed = v["fixed"]
        self.assertEqual(fixed["signature"], 0xFEEF04BD)
        numbers = tuple(int(n) for n in self.info["file_version"].split(","))
        self.assertEqual(numbers[:3], tuple(int(n) for n in self.info["version"].split("-")[0].split(".")))
        self.assertEqual(winres.four_part(fixed["file_version_ms"], fixed["file_version_ls"]), numbers)
        self.assertEqual(winres.four_part(fixed["product_version_ms"], fixed["product_version_ls"]), numbers)
        self.assertEqual((fixed["os"], fixed["type"], fixed["flags"]), (0x40004, 1, 0))  # NT Windows32, app

        self.assertEqual(list(v["strings"]), ["040904B0"])
        self.assertEqual(v["strings"]["040904B0"], {
            "CompanyName": self.info["maker"],
            "FileDescription": self.info["product_name"],
            "FileVersion": self.info["version"],
            "LegalCopyright": self.info["copyright"],
            "ProductName": self.info["product_name"],
            "ProductVersion": self.info["version"],
        })
        self.assertIn(self.info["maker"], self.info["copyright"])
        self.assertEqual(v["translations"], [(0x0409, 1200)])

    def test_manifest_asks_for_common_controls_6(self):
        bodies = winres.find(self.res, winres.RT_MANIFEST, 1)
        self.assertEqual(len(bodies), 1)
        root = ET.fromstring(bodies[0])
        self.assertEqual(root.tag, f"{ASM}assembly")
        deps = [e.attrib for e in root.iter(f"{ASM}assemblyIdentity")
                if e.get("name") == "Microsoft.Windows.Common-Controls"]
        self.assertEqual(len(deps), 1)
        self.assertEqual(deps[0], {"type": "win32", "name": "Microsoft.Windows.Common-Controls",
                                   "version": "6.0.0.0", "processorArchitecture": "*",
                                   "publicKeyToken": "6595b64144ccf1df", "language": "*"})
        parents = [p for p in root.iter(f"{ASM}dependentAssembly")
                   if p.find(f"{ASM}assemblyIdentity") is not None]
        self.assertEqual(len(parents), 1, "the dependency is not under dependency/dependentAssembly")

    def test_resources_link_as_a_coff_object(self):
        # What the Windows build links: the same resources as an object file.
        windres = shutil.which("x86_64-w64-mingw32-windres")
        objdump = shutil.which("x86_64-w64-mingw32-objdump")
        if not windres or not objdump:
            self.fail("binutils-mingw-w64-x86-64 is not installed: run tools/install-deps")
        with tempfile.TemporaryDirectory() as tmp:
            obj = os.path.join(tmp, "resources.o")
            subprocess.run([windres, "-i", self.info["windows_res"], "-o", obj], check=True, timeout=60)
            headers = subprocess.run([objdump, "-h", obj], check=True, capture_output=True, text=True,
                                     timeout=60).stdout
        self.assertIn("pe-x86-64", headers)
        self.assertRegex(headers, r"\.rsrc\s")


def load_make_ico():
    spec = importlib.util.spec_from_file_location("make_ico", os.path.join(SOURCE_DIR, "tools", "make-ico.py"))
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def png_header(width, height, depth=8, colour_type=6):
    return PNG_SIGNATURE + struct.pack(">I", 13) + b"IHDR" + struct.pack(">IIBBBBB", width, height, depth,
                                                                        colour_type, 0, 0, 0) + b"\0" * 4


class MakeIcoTest(unittest.TestCase):
    def test_packs_pngs_unchanged_with_256_written_as_0(self):
        ico = load_make_ico()
        images = [("a", png_header(16, 16)), ("b", png_header(256, 256))]
        data = ico.build_ico(images)
        self.assertEqual(struct.unpack_from("<HHH", data, 0), (0, 1, 2))
        first = struct.unpack_from("<BBBBHHII", data, 6)
        second = struct.unpack_from("<BBBBHHII", data, 22)
        self.assertEqual(first[:6], (16, 16, 0, 0, 1, 32))
        self.assertEqual(second[:6], (0, 0, 0, 0, 1, 32))
        for (_, _, _, _, _, _, size, offset), (_, png) in zip((first, second), images):
            self.assertEqual(data[offset:offset + size], png)

    def test_refuses_what_would_not_be_a_32_bit_icon(self):
        ico = load_make_ico()
        cases = {
            "not a PNG": [("x", b"GIF89a" + b"\0" * 40)],
            "palette image": [("x", png_header(16, 16, 8, 3))],
            "16-bit channels": [("x", png_header(16, 16, 16, 6))],
            "not square": [("x", png_header(16, 24))],
            "over 256 pixels": [("x", png_header(512, 512))],
            "the same size twice": [("x", png_header(16, 16)), ("y", png_header(16, 16))],
            "nothing": [],
        }
        for why, images in cases.items():
            with self.subTest(why):
                with self.assertRaises(ico.IcoError):
                    ico.build_ico(images)


if __name__ == "__main__":
    unittest.main()
