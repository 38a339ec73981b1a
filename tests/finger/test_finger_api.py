#!/usr/bin/env python3
"""The demo backend's fingerprint endpoints: a person enrolls on the demo page, the shell's
sync picks the template up, and a withdrawal takes it away again."""
import json
import os
import sys
import tempfile
import unittest
from urllib.parse import quote

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "demo"))
import finger_api  # noqa: E402


def changes(since, token="tok"):
    body = "{'i_maxversion':'%s','token':'%s'}" % (since, token)
    status, ctype, data = finger_api.ROUTES["/bg/api/membership/getnewfingers"](
        "/bg/api/membership/getnewfingers", "", body.encode())
    assert status == 200 and ctype.startswith("application/json")
    return json.loads(data)


def read(name):
    return finger_api.ROUTES["/api/finger/read"]("/api/finger/read", "uri=" + quote(name, safe=""),
                                                 b"")


def store(payload):
    return finger_api.ROUTES["/demo/finger/store"]("/demo/finger/store", "",
                                                   json.dumps(payload).encode())


class FingerApiTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        finger_api.configure(os.path.join(self.dir.name, "lib.json"))

    def tearDown(self):
        self.dir.cleanup()

    def test_seeded_members_and_their_templates(self):
        answer = changes("0")
        self.assertEqual(answer["code"], "1")
        users = [(c["userid"], c["version"]) for c in answer["data"]]
        self.assertEqual(users, [("1001", 1), ("1002", 2)])
        status, _, body = read(answer["data"][0]["fingername"])
        self.assertEqual(json.loads(body)["data"], finger_api.sim_template("alice"))
        self.assertEqual(read("nothing")[2], b"")

    def test_store_then_withdraw_are_numbered_changes(self):
        status, _, body = store({"userid": "0077", "userlb": "1", "template": "T77"})
        self.assertEqual(status, 200)
        self.assertEqual(json.loads(body)["data"]["version"], 3)
        store({"userid": "77", "userlb": "1", "template": ""})
        data = changes("2")["data"]
        self.assertEqual([(c["userid"], bool(c["fingername"])) for c in data],
                         [("77", True), ("77", False)])
        self.assertEqual(json.loads(read(data[0]["fingername"])[2])["data"], "T77")
        self.assertEqual(changes("4")["data"], [])

    def test_bad_requests_are_refused_and_lose_nothing(self):
        for bad in ({"userid": "x1", "template": "T"}, {"userid": "99999999999", "template": "T"},
                    {"userid": "1", "userlb": "1]", "template": "T"},
                    {"userid": "1", "template": "a\nVER=9"}, {"userid": "1", "template": "T" * 65537}):
            self.assertEqual(store(bad)[0], 400, bad)
        status, _, _ = finger_api.ROUTES["/demo/finger/store"]("/demo/finger/store", "", b"{")
        self.assertEqual(status, 400)
        self.assertEqual(len(changes("0")["data"]), 2)

    def test_long_templates_of_image_readers_are_kept(self):
        self.assertEqual(store({"userid": "55", "template": "T" * 12000})[0], 200)
        data = changes("0")["data"]
        self.assertEqual(json.loads(read(data[-1]["fingername"])[2])["data"], "T" * 12000)

    def test_quoted_body_with_escapes(self):
        self.assertEqual(finger_api._quoted_members("{'i_maxversion':'5','token':'a\\'b\\\\c'}"),
                         {"i_maxversion": "5", "token": "a'b\\c"})
        self.assertEqual(changes("0", token="")["code"], "0")


if __name__ == "__main__":
    unittest.main()
