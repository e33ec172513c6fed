#!/usr/bin/env python3
"""Parses deploy/k8s and checks the fields the deployment relies on (there is no cluster), and
what the package's default settings leave off."""
import re
import sys
import unittest
from pathlib import Path

import yaml

ROOT = Path(__file__).resolve().parents[2]
K8S = ROOT / "deploy" / "k8s"
NAME = "varnok-lambda-server"


def quantity_bytes(text):
    """Kubernetes memory quantity (Ki/Mi/Gi) or our K/M/G limit text, in bytes."""
    match = re.fullmatch(r"(\d+)(Ki|Mi|Gi|K|M|G)?", str(text))
    if not match:
        raise ValueError(f"not a quantity: {text}")
    factor = {None: 1, "K": 1024, "Ki": 1024, "M": 1024**2, "Mi": 1024**2, "G": 1024**3,
              "Gi": 1024**3}[match.group(2)]
    return int(match.group(1)) * factor


def duration_seconds(text):
    """A SHUTDOWN_GRACE or LAMBDA_TIMEOUT value ("30s", "500ms", "2m") in seconds."""
    match = re.fullmatch(r"(\d+)(ms|s|m)", str(text))
    if not match:
        raise ValueError(f"not a duration: {text}")
    return int(match.group(1)) * {"ms": 0.001, "s": 1, "m": 60}[match.group(2)]


def after_grace_seconds():
    """How long the service waits after the grace for stopped calls to end (kAfterGrace)."""
    source = (ROOT / "lambda_server" / "drain.h").read_text(encoding="utf-8")
    match = re.search(r"kAfterGrace\{(\d+)\}", source)
    if not match:
        raise AssertionError("kAfterGrace not found in lambda_server/drain.h")
    return int(match.group(1))


def cpu_cores(text):
    text = str(text)
    return int(text[:-1]) / 1000 if text.endswith("m") else float(text)


def load(name):
    with open(K8S / name, encoding="utf-8") as stream:
        documents = [d for d in yaml.safe_load_all(stream) if d is not None]
    if len(documents) != 1:
        raise AssertionError(f"{name}: expected one document, found {len(documents)}")
    return documents[0]


class ManifestsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.deployment = load("deployment.yaml")
        cls.service = load("service.yaml")
        cls.pod = cls.deployment["spec"]["template"]["spec"]
        containers = cls.pod["containers"]
        if len(containers) != 1:
            raise AssertionError(f"expected one container, found {len(containers)}")
        cls.container = containers[0]
        cls.env = {e["name"]: e.get("value") for e in cls.container.get("env", [])}

    def test_deployment_of_several_replicas_selecting_its_pods(self):
        self.assertEqual(self.deployment["apiVersion"], "apps/v1")
        self.assertEqual(self.deployment["kind"], "Deployment")
        self.assertGreaterEqual(self.deployment["spec"]["replicas"], 2)
        selector = self.deployment["spec"]["selector"]["matchLabels"]
        labels = self.deployment["spec"]["template"]["metadata"]["labels"]
        self.assertTrue(selector.items() <= labels.items(), (selector, labels))

    def test_headless_service_reaches_the_grpc_port(self):
        self.assertEqual(self.service["kind"], "Service")
        self.assertEqual(self.service["spec"]["clusterIP"], "None")
        labels = self.deployment["spec"]["template"]["metadata"]["labels"]
        self.assertTrue(self.service["spec"]["selector"].items() <= labels.items())
        ports = {p["name"]: p["containerPort"] for p in self.container["ports"]}
        (service_port,) = self.service["spec"]["ports"]
        self.assertIn(service_port["targetPort"], ports)
        self.assertEqual(service_port.get("appProtocol"), "grpc")

    def test_port_settings_match_the_container_ports(self):
        ports = {p["name"]: p["containerPort"] for p in self.container["ports"]}
        self.assertEqual(ports, {"grpc": int(self.env["PORT"]),
                                 "metrics": int(self.env["METRICS_PORT"])})
        self.assertTrue(self.env["STORE_URL"].startswith(("http://", "https://")))

    def test_probes_get_the_health_endpoints_on_the_metrics_port(self):
        ports = {p["name"]: p["containerPort"] for p in self.container["ports"]}
        for probe, path in (("readinessProbe", "/readyz"), ("livenessProbe", "/healthz")):
            with self.subTest(probe=probe):
                probe_spec = self.container[probe]
                self.assertNotIn("exec", probe_spec)
                get = probe_spec["httpGet"]
                self.assertEqual(get["path"], path)
                port = get["port"]
                self.assertEqual(ports[port] if isinstance(port, str) else port,
                                 int(self.env["METRICS_PORT"]))
                self.assertLessEqual(probe_spec["timeoutSeconds"], probe_spec["periodSeconds"])
        # Workers count as stuck after 10 s: the liveness probe must not restart the pod sooner
        # than a check could see that.
        liveness = self.container["livenessProbe"]
        self.assertGreaterEqual(liveness["periodSeconds"] * liveness["failureThreshold"], 10)

    def test_the_kubelet_waits_longer_than_the_drain(self):
        grace = duration_seconds(self.env["SHUTDOWN_GRACE"])
        self.assertGreater(grace, 0)
        self.assertGreater(self.pod["terminationGracePeriodSeconds"], grace + after_grace_seconds())

    def test_resources_requested_and_limited(self):
        resources = self.container["resources"]
        for kind in ("cpu", "memory"):
            with self.subTest(kind=kind):
                self.assertIn(kind, resources["requests"])
                self.assertIn(kind, resources["limits"])
        self.assertLessEqual(cpu_cores(resources["requests"]["cpu"]),
                             cpu_cores(resources["limits"]["cpu"]))
        self.assertLessEqual(quantity_bytes(resources["requests"]["memory"]),
                             quantity_bytes(resources["limits"]["memory"]))

    def test_lua_memory_cap_fits_in_the_memory_limit(self):
        cap = quantity_bytes(self.env["LAMBDA_MEMORY_LIMIT"])
        self.assertGreater(cap, 0)
        self.assertLess(cap, quantity_bytes(self.container["resources"]["limits"]["memory"]))

    def test_script_print_output_stays_off(self):
        """LAMBDA_PRINT is for debugging: no deployment file turns it on."""
        self.assertNotIn("LAMBDA_PRINT", self.env)
        dockerfile = (K8S / "Dockerfile").read_text(encoding="utf-8")
        self.assertNotIn("LAMBDA_PRINT", dockerfile)
        default = (K8S.parent / "debian" / "varnok-lambda-server.default").read_text(
            encoding="utf-8")
        self.assertNotRegex(default, r"(?m)^\s*LAMBDA_PRINT=")

    def test_runs_as_the_images_service_user(self):
        dockerfile = (K8S / "Dockerfile").read_text(encoding="utf-8")
        self.assertRegex(dockerfile, r"(?m)^FROM debian:bookworm-slim$")
        self.assertRegex(dockerfile, r"apt-get install [^\n]*\.deb")
        user = re.search(r"(?m)^USER (\d+):(\d+)$", dockerfile)
        self.assertIsNotNone(user, "USER must be numeric for runAsNonRoot")
        context = self.pod["securityContext"]
        self.assertTrue(context["runAsNonRoot"])
        self.assertEqual(context["runAsUser"], int(user.group(1)))
        self.assertEqual(context["runAsGroup"], int(user.group(2)))
        self.assertIn(f"--uid {user.group(1)}", dockerfile)
        self.assertEqual(self.container["image"].split(":")[0], NAME)


if __name__ == "__main__":
    unittest.main(verbosity=2)
