#!/usr/bin/env python3
"""Reads a /metrics answer on stdin with Debian's prometheus_client parser and prints one JSON line per
sample: [name, {labels}, value]. A text the parser refuses ends with exit code 1."""
import json
import sys

from prometheus_client.parser import text_string_to_metric_families

try:
    for family in text_string_to_metric_families(sys.stdin.read()):
        print(json.dumps(["# TYPE", family.name, family.type]))
        for sample in family.samples:
            print(json.dumps([sample.name, dict(sorted(sample.labels.items())), sample.value]))
except Exception as exc:  # the parser's refusal is the finding
    print("parse error:", exc)
    sys.exit(1)
