#!/usr/bin/python
# One board of a workstation, as one process of its own (the role starts one
# per board with async, so a host's boards run at once): the check, the
# update when the flash differs, the reset when asked, within a time limit.

DOCUMENTATION = r"""
module: k7q_board
short_description: Check one K7Q base board against an image, update it, apply it
description:
  - Runs K7qBas_SPI /C, then /F /SURE when the flash differs, then /RESET when asked,
    each with /ERRORLEVEL and /OUTCOME, and keeps each run's record and log in I(folder).
  - When I(limit) seconds have passed the running job gets SIGTERM, which the program
    holds while it changes the flash; the board is then reported as timed out.
options:
  program: {type: str, required: true, description: The program on the workstation.}
  image: {type: path, required: true, description: The image on the workstation.}
  board: {type: str, required: true, description: The board's index or PCI address.}
  folder: {type: path, required: true, description: Where the records and log copies go.}
  limit: {type: int, required: true, description: Seconds the board may take in all.}
  check_only: {type: bool, default: false, description: Run /C only.}
  reset: {type: bool, default: false, description: Reset a good board whose FPGA does not run the image yet.}
"""

import json
import os
import re
import shutil
import signal
import subprocess
import time

from ansible.module_utils.basic import AnsibleModule


def read_record(path):
    try:
        with open(path, "rb") as f:
            return json.loads(f.read().decode("utf-8", "replace"))
    except (OSError, ValueError):
        return None


class Board:
    def __init__(self, params):
        self.p = params
        self.started = time.time()
        self.deadline = time.monotonic() + params["limit"]
        self.timed_out = False
        self.steps = []
        self.files = []

    def run(self, step, job):
        """One run of the program; its record (or None) and its status."""
        record_path = os.path.join(self.p["folder"], step + ".json")
        self.steps.append(step)
        argv = [self.p["program"]] + job + ["/IMAGE=" + self.p["image"], "/BOARD=" + self.p["board"],
                                            "/ERRORLEVEL", "/OUTCOME=" + record_path]
        try:
            # A session of its own: whatever ends this module (Ansible's
            # async limit kills its process group) never kills the program in
            # the middle of a flash change.
            proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                    stderr=subprocess.PIPE, start_new_session=True)
        except OSError as e:
            return None, None, "%s: %s" % (self.p["program"], e.strerror)
        stderr = b""
        try:
            _, stderr = proc.communicate(timeout=max(0.0, self.deadline - time.monotonic()))
        except subprocess.TimeoutExpired:
            self.timed_out = True
            # The program holds SIGTERM while it changes the flash and ends
            # at its next safe point: it is waited for, never killed.
            proc.send_signal(signal.SIGTERM)
            _, stderr = proc.communicate()
        lines = stderr.decode("utf-8", "replace").splitlines()
        record = read_record(record_path)
        if record is not None:
            self.files.append(step + ".json")
            log = record.get("log")
            if log:
                # The next run on this board rewrites the same log.
                try:
                    shutil.copyfile(log, os.path.join(self.p["folder"], step + ".log"))
                    self.files.append(step + ".log")
                except OSError:
                    pass
        return record, proc.returncode, lines[-1] if lines else ""

    def running_now(self):
        """The RbfID the board's FPGA runs now, as --list shows it."""
        try:
            out = subprocess.run([self.p["program"], "--list"], stdin=subprocess.DEVNULL, capture_output=True,
                                 timeout=60).stdout.decode("utf-8", "replace")
        except (OSError, subprocess.TimeoutExpired):
            return None
        board = self.p["board"].lower()
        for line in out.splitlines():
            m = re.match(r"^\s*(\d+)\s+(\S+)\s+running RbfID (0x[0-9A-Fa-f]{2})\s*$", line)
            if m and board in (m.group(1), m.group(2).lower()):
                return m.group(3)
        return None


def outcome(step, record, status, last_line, program):
    """What the board's verdict needs of one run; a run without a record still says why."""
    if record is None:
        return {"step": step, "status": 2, "message": "%s wrote no record (status %s): %s"
                % (program, "none" if status is None else status, last_line),
                "errors": None, "running_id_before": None, "image_rbf_id": None, "board": None}
    return {"step": step, "status": status, "message": record.get("message") or "",
            "errors": record.get("errors"), "running_id_before": record.get("running_id_before"),
            "image_rbf_id": (record.get("image") or {}).get("rbf_id"), "board": record.get("board")}


def main():
    module = AnsibleModule(
        argument_spec=dict(program=dict(type="str", required=True), image=dict(type="path", required=True),
                           board=dict(type="str", required=True), folder=dict(type="path", required=True),
                           limit=dict(type="int", required=True), check_only=dict(type="bool", default=False),
                           reset=dict(type="bool", default=False)),
        supports_check_mode=True)
    p = dict(module.params)
    p["check_only"] = p["check_only"] or module.check_mode
    board = Board(p)
    os.makedirs(p["folder"], mode=0o700, exist_ok=True)

    def step(name, job):
        return outcome(name, *board.run(name, job), p["program"])

    check = step("check", ["/C"])
    last = check
    verdict = {0: "current", 1: "outdated" if p["check_only"] else "update"}.get(check["status"], "failed")
    if verdict == "update" and not board.timed_out:
        last = step("update", ["/F", "/SURE"])
        verdict = "updated" if last["status"] == 0 else "failed"
    running_after = check["running_id_before"]
    if (p["reset"] and not p["check_only"] and not board.timed_out and verdict in ("current", "updated")
            and check["running_id_before"] != check["image_rbf_id"]):
        reset = step("reset", ["/RESET"])
        # The row keeps the update's log and errors unless the reset failed.
        if reset["status"] != 0:
            verdict = "failed"
            last = reset
        running_after = board.running_now()
    message = last["message"]
    if board.timed_out:
        verdict = "failed"
        message = "timed out after %d s (k7q_board_timeout), in the %s: %s" % (p["limit"], last["step"], message)
    seconds = round(time.time() - board.started, 1)
    module.exit_json(
        changed=verdict == "outdated" or board.steps != ["check"],
        verdict=verdict, timed_out=board.timed_out, message=message, errors=last["errors"],
        address=check["board"], running_before=check["running_id_before"], running_after=running_after,
        image_rbf_id=check["image_rbf_id"], last_step=last["step"],
        # Not "started": async_status takes that key for a job still running.
        began=time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(board.started)), seconds=seconds,
        files=board.files)


if __name__ == "__main__":
    main()
