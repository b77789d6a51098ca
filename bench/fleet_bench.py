#!/usr/bin/env python3
"""The fleet playbook on N local workstations, each a program folder of its own
with the simulated library, a one-board chassis with fast timing and an
outdated flash, reached over Ansible's local connection. Prints, per N, the
wall time, the time per host, the program's own seconds (from the /OUTCOME
records) and Ansible's share: the forks' time (wall time times the forks in
use, which is wall time minus the program's seconds with one fork) less the
program's seconds.

  bench/fleet_bench.py [--build build] [--forks 5] [N ...]      (default 10 50 100)

Not part of the test suite: it takes minutes.
"""

import argparse
import json
import os
import resource
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

SOURCE = Path(__file__).resolve().parent.parent


def workstation(root, host, bin_dir):
    folder = root / host
    folder.mkdir()
    for name in ("K7qBas_SPI", "libPCIAccessDll.so", "K7qSim.ini"):
        shutil.copy2(bin_dir / name, folder / name)
    os.chmod(folder, 0o755)
    with open(folder / "K7qSim.ini", "a") as ini:
        ini.write("\nrunning_id = 3B\n")
    return folder


def run(n, forks, bin_dir, sample_jic, keep):
    root = Path(tempfile.mkdtemp(prefix="k7q_fleet_bench_"))
    try:
        subprocess.run([str(sample_jic), str(root / "image"), "5C", "65536"], check=True, stdout=subprocess.DEVNULL)
        hosts = ["ws-%03d" % i for i in range(n)]
        with open(root / "inventory.ini", "w") as inv:
            inv.write("[lab]\n")
            for host in hosts:
                inv.write("%s k7q_program=%s\n" % (host, workstation(root, host, bin_dir) / "K7qBas_SPI"))
            inv.write('[lab:vars]\nansible_connection=local\nansible_python_interpreter="{{ ansible_playbook_python }}"\n')
        (root / "ansible.cfg").write_text("")
        env = {k: v for k, v in os.environ.items() if not k.startswith("ANSIBLE_")}
        env.update(ANSIBLE_CONFIG=str(root / "ansible.cfg"), ANSIBLE_HOME=str(root / "ansible-home"),
                   ANSIBLE_LOCAL_TEMP=str(root / "ansible-local"), ANSIBLE_REMOTE_TEMP=str(root / "ansible-remote"),
                   ANSIBLE_ASYNC_DIR=str(root / "ansible-async"), ANSIBLE_NOCOLOR="1")
        results = root / "results"
        started = time.monotonic()
        cpu_before = resource.getrusage(resource.RUSAGE_CHILDREN)
        done = subprocess.run(["ansible-playbook", "-f", str(forks), "-i", str(root / "inventory.ini"),
                               str(SOURCE / "packaging/ansible/k7q_update.yml"),
                               "-e", "k7q_image=%s" % (root / "image" / "K7qBase_5C.jic"),
                               "-e", "k7q_results=%s" % results],
                              env=env, cwd=root, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        wall = time.monotonic() - started
        cpu_after = resource.getrusage(resource.RUSAGE_CHILDREN)
        # Ansible's processes, here and on the hosts (which are this machine);
        # the program itself runs detached and is not counted.
        cpu = (cpu_after.ru_utime - cpu_before.ru_utime) + (cpu_after.ru_stime - cpu_before.ru_stime)
        if done.returncode != 0:
            sys.stdout.write(done.stdout.decode(errors="replace")[-3000:])
            raise SystemExit("ansible-playbook ended with status %d" % done.returncode)
        lines = (results / "summary.csv").read_text().splitlines()[1:]
        updated = sum(1 for line in lines if line.split(",")[4] == "updated")
        program = sum(json.loads(f.read_text())["seconds"] for f in results.glob("*/board-*/*.json"))
        return wall, program, updated, cpu
    finally:
        if not keep:
            shutil.rmtree(root, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default=str(SOURCE / "build"), help="a configured build folder (bin/, tools/)")
    parser.add_argument("--forks", type=int, default=5, help="ansible-playbook -f")
    parser.add_argument("--keep", action="store_true", help="keep the hosts' folders")
    parser.add_argument("hosts", nargs="*", type=int, default=[10, 50, 100])
    args = parser.parse_args()
    build = Path(args.build)
    print("%6s %6s %10s %10s %12s %14s %8s %12s" % ("hosts", "forks", "wall s", "s/host", "program s", "Ansible s", "share",
                                                  "CPU s/host"))
    for n in args.hosts:
        wall, program, updated, cpu = run(n, args.forks, build / "bin", build / "tools" / "sample_jic", args.keep)
        if updated != n:
            raise SystemExit("%d of %d boards updated" % (updated, n))
        # With several forks the programs overlap: their seconds are set
        # against the time of all forks, not against the wall.
        fork_time = wall * min(args.forks, n)
        print("%6d %6d %10.1f %10.2f %12.1f %14.1f %7.0f%% %12.2f" % (n, args.forks, wall, wall / n, program,
                                                                     fork_time - program,
                                                                     100 * (fork_time - program) / fork_time, cpu / n),
              flush=True)


if __name__ == "__main__":
    main()
