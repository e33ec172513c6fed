#!/usr/bin/env python3
"""Runs every `$ varnok-lambda-call ...` example of docs/ against the development Store
serving examples/lambdas, and compares the output with the one the docs show."""
import os
import re
import shlex
import subprocess
import sys
import tempfile
import time
import unittest
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
BIN = Path(os.environ.get("VARNOK_BIN_DIR", ROOT / "build" / "bin"))
UUID = "[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}"


def doc_examples():
    """(document, command line, expected output lines) for each example in docs/."""
    examples = []
    for doc in sorted((ROOT / "docs").glob("*.md")):
        lines = doc.read_text(encoding="utf-8").splitlines()
        for index, line in enumerate(lines):
            if not line.startswith("    $ varnok-lambda-call "):
                continue
            output = []
            for following in lines[index + 1:]:
                if not following.startswith("    ") or following.startswith("    $ "):
                    break
                output.append(following[4:])
            examples.append((doc.name, line[6:], output))
    return examples


def listening_port(pid, deadline):
    while time.monotonic() < deadline:
        sockets = subprocess.run(["ss", "-Hltnp"], capture_output=True, text=True).stdout
        for line in sockets.splitlines():
            if f"pid={pid}," in line:
                return int(line.split()[3].rsplit(":", 1)[1])
        time.sleep(0.05)
    raise AssertionError(f"process {pid} does not listen")


class DocsExamplesTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.data = tempfile.TemporaryDirectory()
        deadline = time.monotonic() + 20
        cls.store = subprocess.Popen(
            [BIN / "varnok-dev-store", "--lambdas", ROOT / "examples" / "lambdas", "--data",
             cls.data.name, "--port", "0"], stderr=subprocess.DEVNULL)
        store_port = listening_port(cls.store.pid, deadline)
        environment = dict(os.environ, STORE_URL=f"http://127.0.0.1:{store_port}", PORT="0")
        cls.service = subprocess.Popen([BIN / "varnok-lambda-server"], env=environment,
                                       stderr=subprocess.DEVNULL)
        cls.port = listening_port(cls.service.pid, deadline)

    @classmethod
    def tearDownClass(cls):
        for process in (cls.service, cls.store):
            process.kill()
            process.wait()
        cls.data.cleanup()

    def test_docs_have_examples_of_files_in_examples_lambdas(self):
        examples = doc_examples()
        self.assertGreaterEqual(len(examples), 5)
        for doc, command, _ in examples:
            lambda_id = shlex.split(command)[1]
            self.assertTrue((ROOT / "examples" / "lambdas" / f"{lambda_id}.lua").is_file(),
                            f"{doc}: {lambda_id} is not in examples/lambdas")

    def test_examples_print_what_the_docs_show(self):
        for doc, command, expected in doc_examples():
            with self.subTest(doc=doc, command=command):
                arguments = shlex.split(command)
                result = subprocess.run(
                    [BIN / arguments[0], "--server", f"127.0.0.1:{self.port}", "--timeout",
                     "20s", *arguments[1:]], capture_output=True, text=True)
                self.assertEqual(result.returncode, 0, result.stderr)
                # "<id>" in the docs stands for whatever id the Store gives the file.
                pattern = "\n".join(re.escape(line).replace(re.escape("<id>"), UUID)
                                    for line in expected)
                self.assertRegex(result.stdout.rstrip("\n"), f"^{pattern}$")


if __name__ == "__main__":
    unittest.main(verbosity=2)
