#!/usr/bin/env python3
"""Checks the answers the REST tests recorded against the OpenAPI contract the agent serves.

usage: check_answers.py OPENAPI.json ANSWERS_DIR

Each answer to a route of the contract must carry a documented status and media type, and a JSON body
must match the schema of that answer. Answers to paths outside the contract (test routes, static files)
are counted and left alone. Exit 0: all match; 1: drift; 77: nothing was recorded.
"""
import glob
import json
import os
import sys
import warnings
from urllib.parse import urlsplit

# RefResolver is what Debian 12's jsonschema offers; newer releases only warn about it.
warnings.filterwarnings("ignore", category=DeprecationWarning)
from jsonschema import Draft202012Validator, RefResolver  # noqa: E402

# Routes that answer only their exact path; every other route also answers below itself.
EXACT_ONLY = {"/", "/config_set", "/openapi.json"}


def resolve(spec, node):
    while isinstance(node, dict) and "$ref" in node:
        ref = node["$ref"]
        node = spec
        for part in ref.lstrip("#/").split("/"):
            node = node[part.replace("~1", "/").replace("~0", "~")]
    return node


def contract_path(paths, path):
    if path in paths:
        return path
    for p in paths:
        if p not in EXACT_ONLY and path.startswith(p + "/"):
            return p
    return None


def body_bytes(text):
    # The recorder writes one code point per byte.
    return text.encode("latin-1")


def check(spec, resolver, answer):
    """Returns (operation or None, error text or None)."""
    paths = spec["paths"]
    path = urlsplit(answer["target"]).path
    where = contract_path(paths, path)
    method = answer["method"].lower()
    if where is None or method not in paths[where]:
        return None, None
    operation = f"{answer['method']} {where}"
    status = str(answer["status"])
    media = answer["content_type"].split(";")[0].strip().lower()
    # A server without the route's role serves a file named like the path instead (no extension:
    # octet-stream): a static file, outside the contract.
    if method == "get" and status == "200" and media == "application/octet-stream":
        return None, None
    responses = paths[where][method]["responses"]
    if status not in responses:
        return operation, f"status {status} is not in the contract"
    response = resolve(spec, responses[status])
    content = response.get("content", {})
    body = body_bytes(answer["body"])
    if not body:
        if content and status.startswith("2"):
            return operation, f"status {status} came without the body the contract describes"
        return operation, None
    if not content:
        return operation, f"status {status} has a body, the contract describes none"
    if media not in content:
        return operation, f"status {status} came as {media or 'no Content-Type'}, the contract says {', '.join(content)}"
    schema = content[media].get("schema")
    if schema is None:
        return operation, None
    if media == "application/json":
        try:
            value = json.loads(body.decode("utf-8"))
        except (UnicodeDecodeError, json.JSONDecodeError) as e:
            return operation, f"status {status}: the body is not JSON ({e})"
    else:
        value = body.decode("utf-8", errors="replace")
    errors = sorted(Draft202012Validator(schema, resolver=resolver).iter_errors(value), key=lambda e: list(e.path))
    if errors:
        e = errors[0]
        at = "/".join(str(p) for p in e.absolute_path) or "(root)"
        return operation, f"status {status}: at {at}: {e.message}"
    return operation, None


def main():
    if len(sys.argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    with open(sys.argv[1], encoding="utf-8") as f:
        spec = json.load(f)
    resolver = RefResolver.from_schema(spec)
    files = sorted(glob.glob(os.path.join(sys.argv[2], "*.jsonl")))
    answers = []
    for name in files:
        with open(name, encoding="utf-8") as f:
            answers += [json.loads(line) for line in f if line.strip()]
    if not answers:
        print(f"no recorded answers in {sys.argv[2]}: run the REST tests first (skipped)")
        return 77

    checked, outside, failures, seen = 0, 0, {}, set()
    for a in answers:
        operation, error = check(spec, resolver, a)
        if operation is None:
            outside += 1
            continue
        checked += 1
        seen.add((operation, a["status"]))
        if error:
            failures.setdefault((operation, error), a)

    all_ops = {f"{m.upper()} {p}" for p, item in spec["paths"].items() for m in item if m in ("get", "post")}
    untouched = sorted(all_ops - {op for op, _ in seen})
    print(f"{checked} answers of {len({op for op, _ in seen})} operations checked against the contract "
          f"({len({s for s in seen})} operation/status pairs); {outside} answers outside it")
    if untouched:
        print("operations no test called: " + ", ".join(untouched))
    for (operation, error), a in sorted(failures.items()):
        body = a["body"][:300]
        print(f"DRIFT {operation}: {error}\n    {a['method']} {a['target']} -> {a['status']} {body!r}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
