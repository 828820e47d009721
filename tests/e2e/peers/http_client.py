"""Asks the served plugin for "/version" twice, each time on a new connection
as the agent's broker does, and prints what a client sees of each answer."""
import http.client
import json
import os
import sys

port = int(os.environ["PORT"])
for request_id in sys.argv[1:]:
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    connection.request("GET", "/version", headers={"X-Request-Id": request_id})
    response = connection.getresponse()
    body = response.read()
    print(response.status, response.reason)
    for name, value in response.getheaders():
        print(f"{name}: {value}")
    if response.status == 200:
        report = json.loads(body)
        print("report:", report["name"], report["type"], report["productVersion"],
              [c["name"] for c in report["components"]],
              [f["path"] for f in report["files"]])
    else:
        print("body bytes:", len(body))
    connection.close()
