"""Runs one of cmake/'s checks on a drawn tree: the files written into a
temporary folder, the check run on it with --source, its exit code and
report returned (what the checks' own tests share)."""
import os
import subprocess
import sys
import tempfile

SOURCE_DIR = os.environ.get("FP_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))


def check_path(name):
    return os.path.join(SOURCE_DIR, "cmake", name)


def run_check(check, tree, *args):
    with tempfile.TemporaryDirectory() as root:
        for path, text in tree.items():
            full = os.path.join(root, path)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, "w") as f:
                f.write(text)
        p = subprocess.run([sys.executable, check, "--source", root, *args], capture_output=True, text=True)
        return p.returncode, p.stdout
