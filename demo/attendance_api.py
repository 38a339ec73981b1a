#!/usr/bin/env python3
"""Attendance endpoints of the demo backend (the punch clock window of VKQ).

  POST /bg/api/systemset/init            the punch ways: by number ("1") and by finger ("2")
  POST /bg/api/attendance/clockininit    (served on the https listener) the backend's time
                                         and the shifts, two working shifts and two breaks
  POST /bg/api/attendance/clockin        one punch: accepted (on time, or late / early), or
                                         rejected with a message. A punch carries its own id
                                         "i_id": a repeat of an id already answered (the
                                         shell sends a punch again when no answer reached
                                         it) gets the first answer again and is recorded once
  GET  /demo/attendance/punches          (demo only) the punches so far, newest last: each
                                         answer's record with the request it answered
                                         ("request": token, shift, step, number or employee)

Two employees punch on the demo: 张三 (employee 2001, attendance number 8001, simulated
finger "carol") and 李四 (2002, number 8002, finger "dave"). Their fingerprints are put into
the demo's fingerprint library (category "3") the first time the punch ways are asked for,
so the window's library sync brings them to the reader.

Each handler takes (path, query, body) and returns (status, content type, body bytes);
ROUTES maps the paths to them.
"""

import datetime
import json
import threading

import finger_api

EMPLOYEES = [
    {"id": "2001", "name": "张三", "code": "YG001", "kqno": "8001", "finger": "carol"},
    {"id": "2002", "name": "李四", "code": "YG002", "kqno": "8002", "finger": "dave"},
]

SHIFTS = [
    {"name": "早班", "btime": "09:00", "etime": "18:00", "id": 1, "lb": 1, "rest": 0},
    {"name": "晚班", "btime": "13:00", "etime": "22:00", "id": 2, "lb": 1, "rest": 0},
    {"name": "午休", "btime": "12:00", "etime": "13:00", "id": 3, "lb": 2, "rest": 60},
    {"name": "晚餐", "btime": "17:30", "etime": "18:00", "id": 4, "lb": 2, "rest": 30},
]

_LOCK = threading.Lock()
_PUNCHES = []
_ANSWERS = {}  # i_id -> the answer given to it
_FINGERS_READY = False


def _json(payload, status=200):
    return status, "application/json; charset=utf-8", json.dumps(
        payload, ensure_ascii=False).encode("utf-8")


def _request(body):
    """The JSON object the shell sent; None when it is none."""
    try:
        value = json.loads(body.decode("utf-8"))
    except (ValueError, UnicodeDecodeError):
        return None
    return value if isinstance(value, dict) else None


def _refuse(msg):
    return _json({"code": "0", "msg": msg, "data": ""})


def _ensure_employee_fingers():
    """Puts the employees' fingerprints into the demo library once (category "3")."""
    global _FINGERS_READY
    if _FINGERS_READY:
        return
    with finger_api._LOCK:
        lib = finger_api._load()
        present = {(str(c["userid"]), str(c["userlb"])) for c in lib["changes"]}
        missing = [e for e in EMPLOYEES if (e["id"], "3") not in present]
        for e in missing:
            finger_api._add_change(lib, e["id"], "3", finger_api.sim_template(e["finger"]))
        if missing:
            finger_api._save(lib)
    _FINGERS_READY = True


def kq_ways(path, query, body):
    request = _request(body)
    if request is None:
        return _refuse("请求格式错误")
    if not str(request.get("token") or ""):
        return _refuse("登录已过期，请重新登录")
    _ensure_employee_fingers()
    return _json({"code": "1", "msg": "", "kq_ways": ["1", "2"]})


def clock_in_init(path, query, body):
    request = _request(body)
    if request is None:
        return _refuse("请求格式错误")
    if not str(request.get("token") or ""):
        return _refuse("登录已过期，请重新登录")
    now = datetime.datetime.now().strftime("%Y-%m-%d %H:%M:%S")
    return _json({"code": "1", "msg": "", "data": {"time": now, "attendances": SHIFTS}})


def _minutes(hhmm):
    hours, _, minutes = hhmm.partition(":")
    return int(hours) * 60 + int(minutes)


def _verdict(shift, step, when):
    """(status, message) of a punch at `when` (a datetime) for the shift and step."""
    if shift["lb"] != 1:
        return "0", ("出店打卡成功" if step == "1" else "入店打卡成功")
    now = when.hour * 60 + when.minute
    if step == "1":
        late = now - _minutes(shift["btime"])
        return ("1", "迟到%d分钟" % late) if late > 0 else ("0", "上班打卡成功")
    early = _minutes(shift["etime"]) - now
    return ("1", "早退%d分钟" % early) if early > 0 else ("0", "下班打卡成功")


def clock_in(path, query, body):
    request = _request(body)
    if request is None:
        return _refuse("请求格式错误")
    punch_id = str(request.get("i_id") or "")
    if punch_id:
        with _LOCK:
            if punch_id in _ANSWERS:
                return _ANSWERS[punch_id]
    answer = _clock_in(request)
    if punch_id:
        with _LOCK:
            answer = _ANSWERS.setdefault(punch_id, answer)
    return answer


def _clock_in(request):
    if not str(request.get("token") or ""):
        return _refuse("登录已过期，请重新登录")
    shift = next((s for s in SHIFTS if str(s["id"]) == str(request.get("i_kqid", ""))), None)
    if shift is None:
        return _refuse("请选择班次")
    step = str(request.get("i_step", ""))
    if step not in ("1", "2"):
        return _refuse("打卡状态无效")
    try:
        when = datetime.datetime.strptime(str(request.get("d_time", "")), "%Y-%m-%d %H:%M:%S")
    except ValueError:
        return _refuse("打卡时间无效")
    if "i_ygid" in request:
        employee = next((e for e in EMPLOYEES if e["id"] == str(request["i_ygid"])), None)
        if employee is None:
            return _refuse("该指纹不属于本店员工")
    else:
        number = str(request.get("v_kqno", ""))
        employee = next((e for e in EMPLOYEES if e["kqno"] == number), None)
        if employee is None:
            return _refuse("考勤号不存在：%s" % number)
    status, msg = _verdict(shift, step, when)
    steps = ("上班", "下班") if shift["lb"] == 1 else ("出店", "入店")
    record = {"ygname": employee["name"], "ygbm": employee["code"],
              "kqname": "%s %s" % (shift["name"], steps[int(step) - 1]),
              "time": when.strftime("%Y-%m-%d %H:%M:%S"), "status": status, "msg": msg}
    with _LOCK:
        punch_id = str(request.get("i_id") or "")
        if punch_id and punch_id in _ANSWERS:
            return _ANSWERS[punch_id]  # the same punch, answered meanwhile
        answer = _json({"code": "1", "msg": "", "data": record})
        if punch_id:
            _ANSWERS[punch_id] = answer
        _PUNCHES.append(dict(record, request=request))
    return answer


def punches(path, query, body):
    with _LOCK:
        return _json({"code": "1", "msg": "", "data": list(_PUNCHES)})


# path -> (method, handler)
ROUTES = {
    "/bg/api/systemset/init": ("POST", kq_ways),
    "/bg/api/attendance/clockininit": ("POST", clock_in_init),
    "/bg/api/attendance/clockin": ("POST", clock_in),
    "/demo/attendance/punches": ("GET", punches),
}
