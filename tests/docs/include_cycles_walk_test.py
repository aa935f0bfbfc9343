#!/usr/bin/env python3
"""The include-cycle check sees a cycle wherever it lies in a product folder,
platform parts and tools included."""
import os
import subprocess
import sys
import tempfile

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "include_cycles.py")

# Two units in one folder that include each other, in folders of each kind.
FOLDERS = ("service/src/platform/linux", "tools/kindler", "utils/platform/linux", "api/src")


def write(root, relative, text):
    path = os.path.join(root, relative)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


def check(folder):
    with tempfile.TemporaryDirectory() as root:
        for product in ("service", "api", "utils", "protocol", "tools"):
            os.makedirs(os.path.join(root, product), exist_ok=True)
        write(root, folder + "/A.h", '#include "%s/B.h"\n' % folder)
        write(root, folder + "/B.cpp", '#include "%s/A.h"\n' % folder)
        write(root, folder + "/B.h", "")
        run = subprocess.run([sys.executable, SCRIPT, root], capture_output=True, text=True)
        expected = "%s/A <-> %s/B" % (folder, folder)
        if run.returncode != 1 or expected not in run.stdout:
            print("%s: status %d, output %r" % (folder, run.returncode, run.stdout))
            return False
        return True


def main():
    failed = [folder for folder in FOLDERS if not check(folder)]
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
