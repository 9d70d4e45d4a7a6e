#!/usr/bin/env python3
# seal.py TOOL PAYLOAD BUILD_ID OUTPUT: the action of imgseal_image() (imgseal.gni).
#
# A GN action runs a script through the project's script_executable, so the
# tool is run from here rather than named as the action's script. Its report
# is passed on without the CR that ends each of its lines, which Ninja would
# otherwise show in every build log; its exit status is the action's.
import subprocess
import sys

tool, payload, build_id, output = sys.argv[1:]
run = subprocess.run([tool, payload, build_id, output], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
# Bytes, not text: a file name in the report is passed on as it is.
sys.stdout.buffer.write(run.stdout.replace(b"\r\n", b"\n"))
sys.stderr.buffer.write(run.stderr.replace(b"\r\n", b"\n"))
sys.exit(run.returncode if run.returncode >= 0 else 128 - run.returncode)
