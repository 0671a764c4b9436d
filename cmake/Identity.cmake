# The shell's identity: the one source for the program, the dev setup, the
# desktop entry, the package and the Windows resources.
set(NW_PRODUCT_NAME "Nibwright")
set(NW_IDENTIFIER "com.quenfoldlabs.nibwright")
set(NW_PACKAGE_NAME "nibwright")
set(NW_DESCRIPTION "Nibwright: a writing app for speculative fiction.")
set(NW_MAKER "Quenfold Labs")
set(NW_COPYRIGHT "Copyright (C) 2026 Quenfold Labs")
# The scheme of the app's own links that other programs hand to the shell
# ("nibwright://notes"): the desktop entry registers it, the shell reads it.
set(NW_LINK_SCHEME "nibwright")
