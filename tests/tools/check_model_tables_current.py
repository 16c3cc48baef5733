#!/usr/bin/env python3
"""The checked-in model tables equal what the fit makes of the checked-in
feature files, byte for byte."""
import os
import subprocess
import sys
import tempfile


def main():
    script, tool, data, tables = sys.argv[1:5]
    with tempfile.TemporaryDirectory() as work:
        out = os.path.join(work, 'tables.inc')
        subprocess.run([sys.executable, script, '--from-data', '--calibrate-tool', tool, '--work', work, '--data',
                        data, '--tables', out], check=True, stderr=subprocess.DEVNULL)
        made = open(out, 'rb').read()
    kept = open(tables, 'rb').read()
    if made != kept:
        print('%s is not what the fit makes of %s: run the fit_model_tables target' % (tables, data))
        return 1
    print('ok')
    return 0


if __name__ == '__main__':
    sys.exit(main())
