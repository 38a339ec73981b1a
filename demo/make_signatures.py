#!/usr/bin/env python3
"""Signs the demo download folder with the demo key.

    python3 demo/make_signatures.py [--tool build/bin/shopshell-sign] [--new-key]

Writes <file>.sig beside every file in demo/download/ and beside the demo's stand-in
updater (demo/QUpdate.exe), using demo/keys/DEMO-ONLY-secret.hex. Every file is signed
under its own name, except the update package: it is signed under
"update-xhz.zip@<version>", the version in the (signed) xver.txt beside it, so the package
vouches for the version it is. With --new-key (or when the key files are missing) a new
demo key pair is made first; the demo's set.ini must then carry the new public key
([UPDATE] PUBKEY = the contents of demo/keys/demo-public.hex).

The signing itself is done by the project's own tool (tools/shopshell-sign, libsodium),
so the demo signs exactly as the program verifies.

DEMO ONLY: the demo secret key is public in this repository. A real deployment signs with
the maker's own key, kept off the download server, and configures its public half.
"""

import argparse
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
DOWNLOAD = os.path.join(HERE, "download")
PUBLIC = os.path.join(HERE, "keys", "demo-public.hex")
SECRET = os.path.join(HERE, "keys", "DEMO-ONLY-secret.hex")
UPDATER = os.path.join(HERE, "QUpdate.exe")
PACKAGE = "update-xhz.zip"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tool", default=os.path.join(HERE, "..", "build", "bin", "shopshell-sign"))
    parser.add_argument("--new-key", action="store_true")
    options = parser.parse_args()
    if not os.access(options.tool, os.X_OK):
        sys.exit("make_signatures: %s not found; build the project first" % options.tool)

    if options.new_key or not (os.path.exists(PUBLIC) and os.path.exists(SECRET)):
        os.makedirs(os.path.dirname(PUBLIC), exist_ok=True)
        # The tool never replaces a key; a new demo key is asked for here explicitly.
        for old in (PUBLIC, SECRET):
            if os.path.exists(old):
                os.remove(old)
        subprocess.run([options.tool, "keygen", PUBLIC, SECRET], check=True)
        print("new demo key pair; public key:", open(PUBLIC).read().strip())

    public = open(PUBLIC).read().strip()
    version = open(os.path.join(DOWNLOAD, "xver.txt")).read().strip()
    files = [os.path.join(DOWNLOAD, name) for name in sorted(os.listdir(DOWNLOAD))]
    files.append(UPDATER)
    for path in files:
        name = os.path.basename(path)
        if name.endswith(".sig") or not os.path.isfile(path):
            continue
        signed_name = name + "@" + version if name == PACKAGE else name
        subprocess.run([options.tool, "sign", SECRET, path, signed_name], check=True)
        subprocess.run([options.tool, "verify", public, path, signed_name], check=True,
                       stdout=subprocess.DEVNULL)
        print("signed", name, "as", signed_name)


if __name__ == "__main__":
    main()
