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
sys.stdout.write(run.stdout.decode(errors="replace").replace("\r\n", "\n"))
sys.stderr.write(run.stderr.decode(errors="replace").replace("\r\n", "\n"))
sys.exit(run.returncode if run.returncode >= 0 else 128 - run.returncode)
