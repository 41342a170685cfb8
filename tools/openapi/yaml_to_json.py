#!/usr/bin/env python3
"""Converts the OpenAPI contract from YAML to the JSON the agent serves (build step, no network)."""
import json
import sys

import yaml


def main() -> int:
    if len(sys.argv) != 3:
        print("usage: yaml_to_json.py IN.yaml OUT.json", file=sys.stderr)
        return 2
    with open(sys.argv[1], encoding="utf-8") as f:
        doc = yaml.safe_load(f)
    if not isinstance(doc, dict) or not str(doc.get("openapi", "")).startswith("3.1"):
        print(f"{sys.argv[1]}: not an OpenAPI 3.1 document", file=sys.stderr)
        return 1
    text = json.dumps(doc, ensure_ascii=False, separators=(",", ":")) + "\n"
    with open(sys.argv[2], "w", encoding="utf-8") as f:
        f.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
