#!/usr/bin/env python3
"""Fingerprint endpoints of the demo backend.

  POST /bg/api/membership/getnewfingers   (backend API) the changes after the shell's version
  GET  /api/finger/read?uri=<name>        (image server) one stored template
  POST /demo/finger/store                 (demo only) the demo page stores an enrolled
                                          template for a member, or withdraws it

The library lives in one JSON file (see configure()): every addition and withdrawal is a
numbered change, as the backend keeps them, and the templates by file name. Two members are
there from the start with templates of the simulated reader's fingers "alice" (member 1001)
and "bob" (member 1002), so a finger can be identified before anyone enrolls.

Each handler takes (path, query, body) and returns (status, content type, body bytes);
ROUTES maps the paths to them.
"""

import base64
import hashlib
import json
import os
import re
import tempfile
import threading
from urllib.parse import parse_qs

_LOCK = threading.Lock()
_STORE = os.path.join(tempfile.gettempdir(), "shopshell-demo-fingers.json")
# A template is stored and read back whole. The old 2,047-character bound came only from a
# read buffer; prints of image readers through libfprint carry every enrollment stage's
# minutiae and can be several thousand characters, so the bound is generous.
_MAX_TEMPLATE = 65536
_INT32 = range(-2**31, 2**31)


def configure(store_path):
    """Where the library is kept (created on first use)."""
    global _STORE
    _STORE = store_path


def sim_template(finger):
    """The enrollment template the simulated reader produces for a finger (same algorithm)."""
    digest = hashlib.sha256(finger.encode("utf-8")).digest()[:16]
    kind = b"\x01"
    size = 980 + ((digest[0] | (digest[1] << 8)) % 280)
    payload = b""
    block = 0
    while len(payload) < size:
        payload += hashlib.sha256(digest + kind + block.to_bytes(4, "big")).digest()
        block += 1
    raw = b"SIMF" + kind + digest + payload[:size]
    return base64.b64encode(raw).decode("ascii")


def _empty_library():
    lib = {"version": 0, "changes": [], "templates": {}}
    for user, finger in (("1001", "alice"), ("1002", "bob")):
        _add_change(lib, user, "1", sim_template(finger))
    return lib


def _add_change(lib, userid, userlb, template):
    lib["version"] += 1
    version = lib["version"]
    name = ""
    if template:
        # A space and an ampersand, as real file names may have: the shell must escape it.
        name = "finger/%s/%s v%d&.tpl" % (userlb, userid, version)
        lib["templates"][name] = template
    lib["changes"].append({"userid": userid, "userlb": userlb, "fingername": name,
                           "version": version})
    return version, name


def _load():
    try:
        with open(_STORE, "r", encoding="utf-8") as f:
            return json.load(f)
    except (OSError, ValueError):
        lib = _empty_library()
        _save(lib)
        return lib


def _save(lib):
    folder = os.path.dirname(os.path.abspath(_STORE))
    os.makedirs(folder, exist_ok=True)
    fd, tmp = tempfile.mkstemp(dir=folder, prefix=".fingers-")
    with os.fdopen(fd, "w", encoding="utf-8") as f:
        json.dump(lib, f, ensure_ascii=False)
    os.replace(tmp, _STORE)


def _json(payload, status=200):
    return status, "application/json; charset=utf-8", json.dumps(
        payload, ensure_ascii=False).encode("utf-8")


def _quoted_members(text):
    """The shell's change-list body: {'name':'value',...} with backslash escapes."""
    out = {}
    pattern = r"'((?:[^'\\]|\\.)*)'\s*:\s*'((?:[^'\\]|\\.)*)'"
    for m in re.finditer(pattern, text):
        out[re.sub(r"\\(.)", r"\1", m.group(1))] = re.sub(r"\\(.)", r"\1", m.group(2))
    return out


def _number(text):
    try:
        return int(str(text).strip())
    except ValueError:
        return 0


def get_new_fingers(path, query, body):
    members = _quoted_members(body.decode("utf-8", "replace"))
    if not members.get("token"):
        return _json({"code": "0", "msg": "登录已过期，请重新登录", "data": []})
    since = _number(members.get("i_maxversion", "0"))
    with _LOCK:
        lib = _load()
    data = [c for c in lib["changes"] if c["version"] > since]
    return _json({"code": "1", "msg": "", "data": data})


def read_finger(path, query, body):
    names = parse_qs(query or "", keep_blank_values=True).get("uri", [""])
    with _LOCK:
        lib = _load()
    template = lib["templates"].get(names[0])
    if template is None:
        return 200, "application/json; charset=utf-8", b""  # the shell's "download failed"
    return _json({"code": "1", "msg": "", "data": template})


def store_finger(path, query, body):
    try:
        request = json.loads(body.decode("utf-8"))
        userid = str(request.get("userid", "")).strip()
        userlb = str(request.get("userlb", "1")).strip()
        template = str(request.get("template", ""))
    except (ValueError, AttributeError, UnicodeDecodeError):
        return _json({"code": "0", "msg": "请求格式错误", "data": ""}, 400)
    if not re.fullmatch(r"-?[0-9]+", userid) or int(userid) not in _INT32:
        return _json({"code": "0", "msg": "会员编号须为整数", "data": ""}, 400)
    if not re.fullmatch(r"[0-9]+", userlb):
        return _json({"code": "0", "msg": "类别须为数字", "data": ""}, 400)
    if len(template) > _MAX_TEMPLATE or "\n" in template or "\r" in template:
        return _json({"code": "0", "msg": "指纹模板无效", "data": ""}, 400)
    with _LOCK:
        lib = _load()
        version, name = _add_change(lib, str(int(userid)), userlb, template)
        _save(lib)
    return _json({"code": "1", "msg": "已保存" if template else "已删除",
                  "data": {"version": version, "fingername": name}})


ROUTES = {
    "/bg/api/membership/getnewfingers": get_new_fingers,
    "/api/finger/read": read_finger,
    "/demo/finger/store": store_finger,
}
