#!/usr/bin/env python3
"""The demo backend's attendance endpoints: ways, shifts, and the verdicts on punches."""
import json
import os
import sys
import tempfile
import unittest
from urllib.parse import quote

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "demo"))
import attendance_api  # noqa: E402
import finger_api  # noqa: E402


def call(path, payload):
    method, handler = attendance_api.ROUTES[path]
    body = payload if isinstance(payload, bytes) else json.dumps(payload).encode()
    status, ctype, data = handler(path, "", body)
    assert status == 200 and ctype.startswith("application/json")
    return json.loads(data)


def punch(**members):
    request = {"token": "t", "i_kqid": "1", "d_time": "2024-03-15 08:55:00", "i_step": "1"}
    request.update(members)
    return call("/bg/api/attendance/clockin", request)


class AttendanceApiTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        finger_api.configure(os.path.join(self.dir.name, "lib.json"))
        attendance_api._FINGERS_READY = False

    def tearDown(self):
        self.dir.cleanup()

    def test_ways_are_strings_and_bring_the_employee_fingers_once(self):
        for _ in range(2):
            answer = call("/bg/api/systemset/init", {"token": "t"})
            self.assertEqual(answer["code"], "1")
            self.assertEqual(answer["kq_ways"], ["1", "2"])
            attendance_api._FINGERS_READY = False  # as after a restart of the demo
        changes = json.loads(finger_api.get_new_fingers(
            "", "", b"{'i_maxversion':'0','token':'t'}")[2])["data"]
        employees = [c for c in changes if c["userlb"] == "3"]
        self.assertEqual(sorted(c["userid"] for c in employees), ["2001", "2002"])
        carol = [c for c in employees if c["userid"] == "2001"][0]
        template = json.loads(finger_api.read_finger(
            "", "uri=" + quote(carol["fingername"], safe=""), b"")[2])
        self.assertEqual(template["data"], finger_api.sim_template("carol"))

    def test_requests_without_token_or_json_are_refused(self):
        for path in ("/bg/api/systemset/init", "/bg/api/attendance/clockininit",
                     "/bg/api/attendance/clockin"):
            self.assertEqual(call(path, {"token": ""})["code"], "0")
            self.assertEqual(call(path, b"{'token':'t'}")["code"], "0")

    def test_shifts_of_both_kinds_with_the_backend_time(self):
        data = call("/bg/api/attendance/clockininit", {"token": "t", "version": 1})["data"]
        self.assertRegex(data["time"], r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d$")
        kinds = {s["lb"] for s in data["attendances"]}
        self.assertEqual(kinds, {1, 2})

    def test_verdicts(self):
        cases = [
            (dict(v_kqno="8001"), "1", "0", "上班打卡成功", "张三"),
            (dict(v_kqno="8002", d_time="2024-03-15 09:12:00"), "1", "1", "迟到12分钟", "李四"),
            (dict(i_ygid="2001", i_step="2", d_time="2024-03-15 17:50:00"), "1", "1",
             "早退10分钟", "张三"),
            (dict(i_ygid="2002", i_step="2", d_time="2024-03-15 18:00:00"), "1", "0",
             "下班打卡成功", "李四"),
            (dict(v_kqno="8001", i_kqid="3", i_step="2"), "1", "0", "入店打卡成功", "张三"),
        ]
        for members, code, status, msg, name in cases:
            answer = punch(**members)
            self.assertEqual(answer["code"], code, members)
            self.assertEqual(answer["data"]["status"], status, members)
            self.assertEqual(answer["data"]["msg"], msg, members)
            self.assertEqual(answer["data"]["ygname"], name, members)

    def test_rejections(self):
        self.assertEqual(punch(v_kqno='80"01')["msg"], '考勤号不存在：80"01')
        self.assertEqual(punch(i_ygid="1001")["code"], "0")  # a member, not an employee
        self.assertEqual(punch(v_kqno="8001", i_kqid="")["msg"], "请选择班次")
        self.assertEqual(punch(v_kqno="8001", i_step="3")["code"], "0")
        self.assertEqual(punch(v_kqno="8001", d_time="soon")["code"], "0")

    def test_a_repeated_punch_id_is_answered_as_first_and_recorded_once(self):
        before = len(call_get_punches())
        first = punch(v_kqno="8001", i_id="p-once")
        again = punch(v_kqno="8001", i_id="p-once", d_time="2024-03-15 10:00:00")
        self.assertEqual(again, first)
        self.assertEqual(len(call_get_punches()), before + 1)
        refused = punch(v_kqno="9999", i_id="p-refused")
        self.assertEqual(punch(v_kqno="9999", i_id="p-refused"), refused)
        self.assertEqual(len(call_get_punches()), before + 1)
        punch(v_kqno="8001", i_id="p-other")
        self.assertEqual(len(call_get_punches()), before + 2)


def call_get_punches():
    method, handler = attendance_api.ROUTES["/demo/attendance/punches"]
    return json.loads(handler("/demo/attendance/punches", "", b"")[2])["data"]


if __name__ == "__main__":
    unittest.main()
