"""The Debian package of the release build: the files it installs, what it
declares to apt, its desktop entry and AppStream metadata as the desktop's own
validators read them, and the packaged program started once from an unpacked
tree. package.build makes the package first."""
import configparser
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest
import xml.etree.ElementTree as ET

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "e2e"))

from harness import Session  # noqa: E402
from package_info import package_info  # noqa: E402

ICON_SIZES = (16, 24, 32, 48, 64, 128, 256)
# Libraries the program cannot start without, as Debian 12 names their packages.
RUNTIME_PACKAGES = ("libgtk-3-0", "libwebkit2gtk-4.1-0", "libcurl4", "libsodium23", "libsqlite3-0", "libx11-6",
                    "libc6", "ca-certificates", "libenchant-2-2", "hunspell-en-us")


def run(argv, **kw):
    return subprocess.run(argv, check=True, capture_output=True, text=True, timeout=120, **kw).stdout


def deb_path(info):
    tree = os.environ.get("NIBWRIGHT_PACKAGE_TREE") or os.path.join(SOURCE_DIR, "build", "release")
    arch = run(["dpkg", "--print-architecture"]).strip()
    path = os.path.join(tree, f"{info['package_name']}_{info['deb_version']}_{arch}.deb")
    if not os.path.isfile(path):
        raise AssertionError(f"no package at {path}: package.build makes it (or `make package`)")
    return path


def extract(deb):
    root = tempfile.mkdtemp(prefix="nw-deb-")
    run(["dpkg-deb", "-x", deb, root])
    return root


def read_desktop_entry(path):
    parser = configparser.RawConfigParser(delimiters=("=",), comment_prefixes=("#",), strict=True)
    parser.optionxform = str  # keys are case-sensitive
    with open(path, encoding="utf-8") as f:
        parser.read_file(f)
    return dict(parser["Desktop Entry"])


def png_size(path):
    with open(path, "rb") as f:
        head = f.read(24)
    return struct.unpack(">II", head[16:24])


class DebianPackageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.info = package_info()
        cls.deb = deb_path(cls.info)
        cls.root = extract(cls.deb)
        cls.addClassCleanup(shutil.rmtree, cls.root, True)
        ident = cls.info["identifier"]
        cls.entry_path = f"/usr/share/applications/{ident}.desktop"
        cls.metainfo_path = f"/usr/share/metainfo/{ident}.metainfo.xml"
        cls.program = f"/usr/bin/{cls.info['package_name']}"

    def path(self, rel):
        return os.path.join(self.root, rel.lstrip("/"))

    def control(self):
        text = run(["dpkg-deb", "-f", self.deb])
        fields, key = {}, None
        for line in text.splitlines():
            if line.startswith((" ", "\t")) and key:
                fields[key] += "\n" + line.strip()
            elif ":" in line:
                key, value = line.split(":", 1)
                fields[key] = value.strip()
        return fields

    def test_installs_program_entry_icons_and_metadata_and_nothing_else(self):
        listing = run(["dpkg-deb", "-c", self.deb])
        files = {}
        for line in listing.splitlines():
            mode, *_, name = line.split(None, 5)
            if mode.startswith("-"):
                files[name[1:] if name.startswith(".") else name] = mode
        ident = self.info["identifier"]
        icons = {f"/usr/share/icons/hicolor/{s}x{s}/apps/{ident}.png": (s, s) for s in ICON_SIZES}
        icons[f"/usr/share/icons/hicolor/128x128@2/apps/{ident}.png"] = (256, 256)
        expected = {self.program, self.entry_path, self.metainfo_path,
                    f"/usr/share/doc/{self.info['package_name']}/copyright", *icons}
        self.assertEqual(set(files), expected)
        self.assertEqual(files[self.program], "-rwxr-xr-x")

        for path, size in icons.items():
            with self.subTest(icon=path):
                self.assertEqual(png_size(self.path(path)), size)
        with open(self.path(self.program), "rb") as f:
            program = f.read()
        self.assertTrue(program.startswith(b"\x7fELF"))
        # A release build: it trusts only the system's store and knows no devserver.
        self.assertNotIn(b"-----BEGIN CERTIFICATE-----", program)
        self.assertNotIn(b"https://localhost", program)

    def test_the_release_tree_compiles_no_version_made_to_fail(self):
        """The programs that fail their start on purpose, for the update
        tests, are test builds: the release preset never compiles them."""
        import json
        tree = os.environ.get("NIBWRIGHT_PACKAGE_TREE") or os.path.join(SOURCE_DIR, "build", "release")
        with open(os.path.join(tree, "compile_commands.json")) as f:
            commands = json.load(f)
        self.assertTrue(any(c["file"].endswith("src/main.cpp") for c in commands))
        self.assertEqual([c["file"] for c in commands if c["file"].endswith("failing_start.cpp")], [])
        self.assertEqual([c["file"] for c in commands if "NW_START_FAILURE" in c.get("command", "")], [])
        self.assertEqual([n for n in os.listdir(tree) if n.startswith(f"{self.info['package_name']}-next")], [])

    def test_control_fields_declare_identity_and_runtime_dependencies(self):
        c = self.control()
        self.assertEqual(c["Package"], self.info["package_name"])
        self.assertEqual(c["Version"], self.info["deb_version"])
        self.assertEqual(c["Architecture"], run(["dpkg", "--print-architecture"]).strip())
        self.assertEqual(c["Maintainer"], self.info["maker"])
        self.assertEqual(c["Section"], "editors")
        self.assertEqual(c["Priority"], "optional")
        self.assertEqual(c["Homepage"], self.info["website"])
        synopsis, _, body = c["Description"].partition("\n")
        self.assertEqual(synopsis, self.info["summary"])
        self.assertIn(self.info["description"], body)

        depends = {re.split(r"[\s(]", alt.strip(), maxsplit=1)[0]
                   for item in c["Depends"].split(",") for alt in item.split("|")}
        for name in RUNTIME_PACKAGES:
            self.assertIn(name, depends)
        # Every declared package is one this system knows: no typo, no -dev package.
        self.assertEqual([name for name in depends if name.endswith("-dev")], [])
        shown = subprocess.run(["apt-cache", "show", "--no-all-versions", *sorted(depends)],
                               capture_output=True, text=True, timeout=120).stdout
        known = set(re.findall(r"^Package: (\S+)$", shown, re.M))
        self.assertEqual(sorted(depends - known), [], "packages this system does not know")

    def test_desktop_entry_is_valid_and_launches_the_installed_program(self):
        path = self.path(self.entry_path)
        out = subprocess.run(["desktop-file-validate", path], capture_output=True, text=True, timeout=60)
        self.assertEqual((out.returncode, out.stdout + out.stderr), (0, ""))

        e = read_desktop_entry(path)
        self.assertEqual(e["Type"], "Application")
        self.assertEqual(e["Name"], self.info["product_name"])
        self.assertEqual(e["Comment"], self.info["description"])
        # The app's own links open in it: the entry takes an address.
        self.assertEqual(e["Exec"], f"{self.program} %u")
        self.assertEqual(e["MimeType"], f"x-scheme-handler/{self.info['link_scheme']};")
        self.assertEqual(e["TryExec"], self.program)
        self.assertEqual(e["Icon"], self.info["identifier"])
        self.assertEqual(e["StartupWMClass"], self.info["wm_class"])
        self.assertEqual(e["Terminal"], "false")
        self.assertTrue({"Office", "WordProcessor"} <= set(filter(None, e["Categories"].split(";"))))
        self.assertTrue(os.path.isfile(self.path(
            f"/usr/share/icons/hicolor/48x48/apps/{e['Icon']}.png")), "the icon is not in the theme")

    def test_metainfo_is_valid_and_names_the_package(self):
        path = self.path(self.metainfo_path)
        out = subprocess.run(["appstreamcli", "validate", "--no-net", "--no-color", path],
                             capture_output=True, text=True, timeout=60)
        self.assertEqual(out.returncode, 0, out.stdout + out.stderr)

        root = ET.parse(path).getroot()
        self.assertEqual(root.get("type"), "desktop-application")
        text = {tag: root.findtext(tag) for tag in ("id", "name", "summary", "developer_name")}
        self.assertEqual(text, {"id": self.info["identifier"], "name": self.info["product_name"],
                                "summary": self.info["summary"], "developer_name": self.info["maker"]})
        description = " ".join(" ".join(root.find("description").itertext()).split())
        self.assertIn(self.info["description"], description)
        launchable = root.find("launchable")
        self.assertEqual((launchable.get("type"), launchable.text), ("desktop-id", os.path.basename(self.entry_path)))
        self.assertEqual(root.find("url[@type='homepage']").text, self.info["website"])
        self.assertEqual(root.find("provides/binary").text, os.path.basename(self.program))
        self.assertEqual([r.get("version") for r in root.iter("release")], [self.info["version"]])


def network_isolation():
    """The argv prefix that runs a program in a network namespace of its own
    (no network at all), or None where this machine allows none."""
    unshare = shutil.which("unshare")
    if not unshare:
        return None
    for argv in ([unshare, "--net"], [unshare, "--user", "--map-root-user", "--net"]):
        if subprocess.run(argv + ["true"], capture_output=True, timeout=30).returncode == 0:
            return argv
    return None


class PackagedProgramTest(unittest.TestCase):
    def test_window_appears_with_its_launcher_class_and_a_close_ends_it_with_0(self):
        info = package_info()
        root = extract(deb_path(info))
        self.addCleanup(shutil.rmtree, root, True)
        program = os.path.join(root, "usr", "bin", info["package_name"])
        entry = read_desktop_entry(os.path.join(root, "usr", "share", "applications",
                                                f"{info['identifier']}.desktop"))

        # The release build points at the production hosts; no test reaches
        # past loopback, so the program runs without a network. Where no
        # namespace can be made, every proxy points at a closed loopback port.
        isolation = network_isolation()
        dead = "http://127.0.0.1:9"
        env = {"http_proxy": dead, "https_proxy": dead, "HTTP_PROXY": dead, "HTTPS_PROXY": dead,
               "all_proxy": dead, "no_proxy": ""}
        if isolation is None:
            print("package test: no network namespace here; proxies point at a closed port", file=sys.stderr)
        with Session(self, devserver=False, binary=program) as s:
            if isolation:
                shell = s.launch(binary=isolation[0], args=[*isolation[1:], program], extra_env=env)
            else:
                shell = s.launch(extra_env=env)
            wid = s.wait_window()
            self.assertTrue(shell.running(), shell.stderr()[-3000:])

            out = run(["xprop", "-id", str(wid), "WM_CLASS"], env=s.env)
            m = re.match(r'^WM_CLASS\(STRING\) = "([^"]*)", "([^"]*)"$', out.strip())
            self.assertIsNotNone(m, out)
            instance, wm_class = m.groups()
            # The launcher and the window meet on the class (X11) and on the
            # entry's own name (the program name, as Wayland's app id).
            self.assertEqual(wm_class, entry["StartupWMClass"])
            self.assertEqual(instance, info["identifier"])

            s.close(wid)
            self.assertEqual(shell.wait(timeout=60), 0, shell.stderr()[-3000:])
            self.assertTrue(os.path.isfile(s.log_path), "the packaged program wrote no log")


if __name__ == "__main__":
    unittest.main()
