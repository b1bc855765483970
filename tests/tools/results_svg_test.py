#!/usr/bin/env python3
"""bench/results_svg.py draws every kind of figure in results.json as well-formed SVG:

    results_svg_test.py <path of bench/results_svg.py>
"""

import importlib.util
import sys
import xml.etree.ElementTree as ET

module_info = importlib.util.spec_from_file_location("results_svg", sys.argv[1])
results_svg = importlib.util.module_from_spec(module_info)
module_info.loader.exec_module(results_svg)

RESULTS = {
    "rounds": 5,
    "cpus": 15,
    "cores": 2,
    "figures": [
        {"name": "direct_write_1k_one_client", "value": 0.6, "unit": "x raw", "goal": ">= 0.5",
         "pass": True, "detail": {"hub_msgs_per_s": 2e6, "raw_coalesced_msgs_per_s": 3.4e6}},
        {"name": "direct_write_latency_p50", "value": 1.2, "unit": "x raw 1-way",
         "goal": "<= 1.05", "pass": False, "detail": {"hub_p50_us": 12.0}},
        {"name": "client_receive_1k_cxx", "value": 2.5e6, "unit": "msg/s", "goal": "",
         "pass": False},
        {"name": "queued_publish_to_receive_p99", "value": None, "unit": "ms", "goal": "< 12",
         "pass": False, "note": "the hub could not be started"},
        {"name": "idle_transport_wakeups", "value": 0, "unit": "wakeups/10s", "goal": "== 0",
         "pass": True},
        {"name": "odd <name> & \"quotes\"", "value": -1, "unit": "x", "goal": "<= 0",
         "pass": True},
    ],
}

failures = []
svg = results_svg.render(RESULTS)
try:
    root = ET.fromstring(svg)
except ET.ParseError as error:
    print(f"not well-formed SVG: {error}\n{svg}")
    sys.exit(1)
texts = [t.text or "" for t in root.iter("{http://www.w3.org/2000/svg}text")]
for fig in RESULTS["figures"]:
    if fig["name"] not in texts:
        failures.append(f"no row names {fig['name']!r}")
verdicts = [t for t in texts if t in ("pass", "FAIL", "n/a", "no goal")]
if verdicts != ["pass", "FAIL", "no goal", "n/a", "pass", "pass"]:
    failures.append(f"verdicts in row order: {verdicts}")
if not any("2 cores" in t for t in texts):
    failures.append("the title does not give the run's core count")
if not any(t.startswith("3.4e+06") for t in texts):
    failures.append("the hub's baseline is not drawn beside it")
for failure in failures:
    print(failure)
sys.exit(1 if failures else 0)
