#!/usr/bin/python3
# Writes canon_NN.json: compact JSON documents (python's json.dumps with
# separators (',', ':')) that the emitter must reproduce byte for byte.
# Run from this folder: /usr/bin/python3 make_canonical.py
import json

docs = [
    {},
    {"a": 1},
    {"a": 1, "b": [1, 2], "c": {}},
    {"": 0, "empty": "", "sp ace": " "},
    {"t": True, "f": False, "n": None},
    {"int": -5, "big": 12345678901234567890, "neg0": -0.0, "exp": 1e300, "small": 5e-324},
    {"floats": [0.1, 1.5, -2.25, 3.14159265358979, 1e-7, 6.02e23]},
    {"esc": "quote\" backslash\\ slash/ \b\f\n\r\t"},
    {"ctrl": "".join(chr(c) for c in range(0, 32))},
    {"latin": "caf\u00e9 na\u00efve \u00fcber"},
    {"cjk": "\u65e5\u672c\u8a9e \u4e2d\u6587 \ud55c\uad6d\uc5b4"},
    {"emoji": "\U0001F600 \U0001F680 \U00010348 \U0010FFFF"},
    {"arr": [], "obj": {}, "nested": [[], [[]], {}, [{}]]},
    {"matrix": [[1, 2, 3], [4, 5, 6], [7, 8, 9]]},
    {"deep": {"a": {"b": {"c": {"d": {"e": {"f": {"g": "h"}}}}}}}},
    {"list": [{"id": i, "name": "item%d" % i, "ok": i % 2 == 0} for i in range(20)]},
    {"dup_like": {"k": 1, "K": 2, "k ": 3}},
    {"unicode key \u00e9": "v", "\u65e5": "\U0001F600"},
    {"mixed": [1, "two", 3.0, None, True, False, [], {}, {"x": [None]}]},
    {"long": "x" * 1000},
    {"lines": "line1\nline2\r\nline3\u2028\u2029end"},
    {"html": "<script>alert('x')</script> & \"quotes\""},
    {"arrays": [[[[[[[[[["deep"]]]]]]]]]]},
    {"numbers": list(range(-10, 11))},
    {"names": {"with.dot": 1, "with[bracket]": 2, "with\"quote": 3, "with\\back": 4}},
    {"a": {"b": [{"c": [1, {"d": "e"}]}]}},
    {"whitespace_in_string": "  leading and trailing  ", "tab\tkey": "tab\tvalue"},
    {"surrogates_escaped": "\U0001F4A9\U0001D11E"},
    {"zero": 0, "one": 1, "minus_one": -1, "max": 2147483647, "min": -2147483648},
    {"k%02d" % i: {"v": i, "s": "s%d" % i} for i in range(15)},
]
assert len(docs) == 30
for i, d in enumerate(docs, 1):
    # Every third file escapes non-ASCII characters, the others keep UTF-8.
    text = json.dumps(d, separators=(",", ":"), ensure_ascii=(i % 3 == 0))
    with open("canon_%02d.json" % i, "wb") as f:
        f.write(text.encode("utf-8"))
