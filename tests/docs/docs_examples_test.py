#!/usr/bin/env python3
"""Runs every `$ varnok-lambda-call ...` and `$ varnok-render-template ...` example of README.md
and docs/ (lambdas against the development Store serving examples/lambdas, templates from the
source tree) and compares the output with the one the documents show."""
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
TOOLS = ("varnok-lambda-call", "varnok-render-template")


def doc_examples():
    """(document, arguments with the tool's bare name first, expected output lines) for each
    example; the README runs the tools as build/bin/..."""
    examples = []
    for doc in [ROOT / "README.md", *sorted((ROOT / "docs").glob("*.md"))]:
        lines = doc.read_text(encoding="utf-8").splitlines()
        for index, line in enumerate(lines):
            if not line.startswith("    $ "):
                continue
            arguments = shlex.split(line[6:])
            tool = arguments[0].removeprefix("build/bin/")
            if tool not in TOOLS:
                continue
            output = []
            for following in lines[index + 1:]:
                if not following.startswith("    ") or following.startswith("    $ "):
                    break
                output.append(following[4:])
            examples.append((doc.name, [tool, *arguments[1:]], output))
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

    def test_examples_use_files_of_the_source_tree(self):
        examples = doc_examples()
        self.assertGreaterEqual(len(examples), 8)
        for doc, arguments, _ in examples:
            if arguments[0] == "varnok-lambda-call":
                lambda_id = arguments[1]
                self.assertTrue((ROOT / "examples" / "lambdas" / f"{lambda_id}.lua").is_file(),
                                f"{doc}: {lambda_id} is not in examples/lambdas")
            else:
                for argument in arguments[1:]:
                    if not argument.startswith("-"):
                        self.assertTrue((ROOT / argument).is_file(), f"{doc}: no {argument}")

    def test_examples_print_what_the_docs_show(self):
        for doc, arguments, expected in doc_examples():
            with self.subTest(doc=doc, command=shlex.join(arguments)):
                tool, *rest = arguments
                if tool == "varnok-lambda-call":
                    rest = ["--server", f"127.0.0.1:{self.port}", "--timeout", "20s", *rest]
                result = subprocess.run([BIN / tool, *rest], capture_output=True, text=True,
                                        cwd=ROOT)
                self.assertEqual(result.returncode, 0, result.stderr)
                # "<id>" in the docs stands for whatever id the Store gives the file.
                pattern = "\n".join(re.escape(line).replace(re.escape("<id>"), UUID)
                                    for line in expected)
                self.assertRegex(result.stdout.rstrip("\n"), f"^{pattern}$")


if __name__ == "__main__":
    unittest.main(verbosity=2)
