#!/usr/bin/env python3
"""Checks the systemd unit, the package's /etc/default file and the HAProxy example against
the drain they rely on (there is no systemd or load balancer to run them against)."""
import os
import re
import shutil
import subprocess
import sys
import unittest
from pathlib import Path

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from k8s_manifests_test import ROOT, after_grace_seconds, duration_seconds  # noqa: E402

UNIT = ROOT / "deploy" / "systemd" / "varnok-lambda-server.service"
DEFAULTS = ROOT / "deploy" / "debian" / "varnok-lambda-server.default"
HAPROXY = ROOT / "deploy" / "haproxy" / "haproxy.cfg"


def settings(path):
    """KEY=VALUE lines that are not comments, as a dict of lists (systemd keys may repeat)."""
    found = {}
    for line in path.read_text(encoding="utf-8").splitlines():
        line = line.strip()
        if line and not line.startswith(("#", ";", "[")) and "=" in line:
            key, value = line.split("=", 1)
            found.setdefault(key, []).append(value)
    return found


def haproxy_lines(section):
    """The directives of one section ("backend lambda_replicas"), comments dropped."""
    lines, inside = [], False
    for raw in HAPROXY.read_text(encoding="utf-8").splitlines():
        line = raw.split("#", 1)[0].rstrip() if not raw.lstrip().startswith("#") else ""
        if line and not line[0].isspace():
            inside = line.strip() == section
            continue
        if inside and line.strip():
            lines.append(line.strip())
    return lines


class SystemdTest(unittest.TestCase):
    def test_stop_timeout_outlasts_the_packaged_grace(self):
        unit = settings(UNIT)
        defaults = settings(DEFAULTS)
        (grace,) = defaults["SHUTDOWN_GRACE"]
        (stop,) = unit["TimeoutStopSec"]
        self.assertGreater(duration_seconds(stop),
                           duration_seconds(grace) + after_grace_seconds())

    def test_no_reload_is_offered(self):
        # Settings are read once at start-up: a reload that changed nothing would mislead.
        self.assertNotIn("ExecReload", settings(UNIT))

    def test_defaults_document_the_grace(self):
        text = DEFAULTS.read_text(encoding="utf-8")
        comment = text[:text.index("SHUTDOWN_GRACE=")].rsplit("\n\n", 1)[-1]
        for fragment in ("SIGTERM", "TimeoutStopSec", "Unset"):
            self.assertIn(fragment, comment)


class HaproxyTest(unittest.TestCase):
    def setUp(self):
        self.backend = haproxy_lines("backend lambda_replicas")

    def test_retries_only_connection_failures(self):
        retry_on = [line for line in self.backend if line.startswith("retry-on")]
        self.assertEqual(retry_on, ["retry-on conn-failure"])
        self.assertIn("option redispatch 1", self.backend)

    def test_checks_readyz_over_http1_and_calls_over_http2(self):
        self.assertIn("http-check send meth GET uri /readyz", self.backend)
        self.assertIn("http-check expect status 200", self.backend)
        servers = [line for line in self.backend if line.startswith("server ")]
        self.assertGreaterEqual(len(servers), 2)
        defaults = next(line for line in self.backend if line.startswith("default-server"))
        self.assertIn("proto h2", defaults)
        self.assertRegex(defaults, r"\bcheck\b")
        for server in servers:
            with self.subTest(server=server.split()[1]):
                # The checks go to the metrics port, in HTTP/1.1 (HAProxy does not take
                # check-proto from default-server).
                self.assertRegex(server, r' port "\$\{[A-Z0-9_]+-9100\}"')
                self.assertIn("check-proto h1", server)
        frontend = haproxy_lines("frontend lambda_grpc")
        self.assertTrue(any(re.match(r"bind .* proto h2$", line) for line in frontend), frontend)

    def test_the_reason_for_the_retry_rule_is_written_down(self):
        self.assertRegex(HAPROXY.read_text(encoding="utf-8"), r"(?s)Retrying a\s*#? call.*twice")

    @unittest.skipUnless(shutil.which("haproxy"), "haproxy is not installed (install-deps.sh)")
    def test_haproxy_accepts_the_file(self):
        result = subprocess.run(["haproxy", "-c", "-f", str(HAPROXY)], capture_output=True,
                                text=True, check=False)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)


if __name__ == "__main__":
    unittest.main(verbosity=2)
