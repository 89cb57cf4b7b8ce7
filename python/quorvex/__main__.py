"""python3 -m quorvex INPUT OUTPUT: the keypoint file of a volume, as the
quorvex program writes it, through the Python module. The input is read
plane by plane while the run goes, and there is no limit on its size: this
is the way for volumes the program refuses (about 179 million voxels and
more), with the same keypoint file format."""

from __future__ import annotations

import argparse
import sys
from typing import List, Optional

import quorvex


def main(argv: Optional[List[str]] = None) -> int:
    parser = argparse.ArgumentParser(
        prog="python3 -m quorvex",
        description="Find the keypoints of a volume and write them as the quorvex program's keypoint file. "
                    "The input is read plane by plane, with no limit on its size.")
    parser.add_argument("input", help="a volume description, PNM or NIfTI image, as the quorvex program reads")
    parser.add_argument("output", help="the keypoint file to write")
    parser.add_argument("--threads", type=int, default=None, help="threads of the accelerated passes")
    parser.add_argument("--reference", action="store_true", help="run the plain reference loops")
    parser.add_argument("--progress", action="store_true", help="show the run's progress on stderr")
    arguments = parser.parse_args(argv)
    try:
        found = quorvex.detect_file(arguments.input, threads=arguments.threads, reference=arguments.reference,
                                    progress=True if arguments.progress else None)
        found.to_file(arguments.output)
    except (OSError, ValueError, MemoryError) as error:
        print(f"quorvex: {error}", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        print("quorvex: interrupted", file=sys.stderr)
        return 130
    print(f"{len(found)} keypoints written to {arguments.output}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
