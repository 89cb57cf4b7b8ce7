#!/usr/bin/python3
"""quorvex-register beside elastix on real head volumes moved by known
transforms, band by band.

    PYTHONPATH=build/python /usr/bin/python3 bench/register/run.py \
        --build build --cases 4 [--volumes A.nii.gz B.nii.gz ...] [--no-elastix]

For each volume and band, `--cases` random transforms (seeded) move the
volume into a new grid with 2% noise and a gamma change; both programs
register the moved volume (moving) to the original (fixed). A case succeeds
when the mean target registration error over the fixed image's foreground
is below one voxel (its finest spacing). Prints, per band and program, the
successes, the median and 90th-percentile error, the median time and the
largest peak memory, as a Markdown table.
"""

import argparse
import os
import subprocess
import sys
import tempfile
from pathlib import Path

import numpy as np
import nibabel as nib

sys.path.insert(0, str(Path(__file__).resolve().parent))
import cases  # noqa: E402

# Volumes Debian ships that hold a head: nibabel's test data (python3-nibabel)
# and, where mricron-data is installed, the 1 mm T1 head in MNI space that
# MRIcron ships as a template (ch2, 181 x 217 x 181 voxels).
NIBABEL_DATA = Path("/usr/lib/python3/dist-packages/nibabel/tests/data")
MRICRON_T1 = Path("/usr/share/mricron/templates/ch2.nii.gz")
DEFAULT_VOLUMES = [NIBABEL_DATA / "example4d.nii.gz", NIBABEL_DATA / "anatomical.nii"] + (
    [MRICRON_T1] if MRICRON_T1.exists() else [])

# elastix's standard multi-resolution affine registration: Mattes mutual
# information, geometric centre initialisation.
ELASTIX_PARAMETERS = """(FixedInternalImagePixelType "float")
(MovingInternalImagePixelType "float")
(FixedImageDimension 3)
(MovingImageDimension 3)
(UseDirectionCosines "true")
(Registration "MultiResolutionRegistration")
(Interpolator "BSplineInterpolator")
(ResampleInterpolator "FinalBSplineInterpolator")
(Resampler "DefaultResampler")
(FixedImagePyramid "FixedRecursiveImagePyramid")
(MovingImagePyramid "MovingRecursiveImagePyramid")
(Optimizer "AdaptiveStochasticGradientDescent")
(Transform "AffineTransform")
(Metric "AdvancedMattesMutualInformation")
(AutomaticScalesEstimation "true")
(AutomaticTransformInitialization "true")
(AutomaticTransformInitializationMethod "GeometricalCenter")
(HowToCombineTransforms "Compose")
(NumberOfHistogramBins 32)
(ErodeMask "false")
(NumberOfResolutions 4)
(MaximumNumberOfIterations 250)
(NumberOfSpatialSamples 2048)
(NewSamplesEveryIteration "true")
(ImageSampler "RandomCoordinate")
(BSplineInterpolationOrder 1)
(FinalBSplineInterpolationOrder 3)
(DefaultPixelValue 0)
(WriteResultImage "false")
(ResultImagePixelType "float")
(ResultImageFormat "nii.gz")
"""

LPS = np.diag([-1.0, -1.0, 1.0, 1.0])


def run_measured(command, env):
    """(exit status, seconds, peak resident MiB) of a command, as GNU time
    measures them (Debian: time)."""
    with tempfile.NamedTemporaryFile("r") as report:
        process = subprocess.run(["/usr/bin/time", "-f", "%e %M", "-o", report.name] + command, env=env,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        seconds, kib = report.read().split()[-2:]
    return process.returncode, float(seconds), float(kib) / 1024.0


def elastix_affine(folder):
    """The RAS fixed-to-moving affine of elastix's TransformParameters.0.txt."""
    values = {}
    for line in (folder / "TransformParameters.0.txt").read_text().splitlines():
        line = line.strip()
        if line.startswith("(") and line.endswith(")"):
            parts = line[1:-1].split()
            values[parts[0]] = parts[1:]
    p = np.array([float(v) for v in values["TransformParameters"]])
    c = np.array([float(v) for v in values["CenterOfRotationPoint"]])
    m = p[:9].reshape(3, 3)
    t = np.eye(4)
    t[:3, :3] = m
    t[:3, 3] = p[9:12] + c - m @ c
    return LPS @ t @ LPS


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default="build")
    parser.add_argument("--cases", type=int, default=4)
    parser.add_argument("--seed", type=int, default=2026)
    parser.add_argument("--volumes", nargs="*", default=[str(v) for v in DEFAULT_VOLUMES])
    parser.add_argument("--no-elastix", action="store_true")
    parser.add_argument("--threads", type=int, default=2)
    args = parser.parse_args()
    register = str(Path(args.build).resolve() / "quorvex-register")
    programs = ["quorvex"] + ([] if args.no_elastix else ["elastix"])
    results = {(b, p): [] for b in cases.BANDS for p in programs}
    env = dict(os.environ, OMP_NUM_THREADS=str(args.threads))
    with tempfile.TemporaryDirectory() as scratch:
        scratch = Path(scratch)
        (scratch / "affine.txt").write_text(ELASTIX_PARAMETERS)
        for vi, volume in enumerate(args.volumes):
            data, affine = cases.load_head(volume)
            voxel = float(np.sqrt((affine[:3, :3] ** 2).sum(axis=0)).min())
            points = cases.foreground_points(data, affine)
            fixed = scratch / f"fixed{vi}.nii.gz"
            nib.save(nib.Nifti1Image(data, affine), fixed)
            centre = (affine @ np.r_[(np.array(data.shape) - 1) / 2.0, 1])[:3]
            for band in cases.BANDS:
                rng = np.random.default_rng([args.seed, vi, ord(band)])
                for n in range(args.cases):
                    truth = cases.random_transform(rng, band, centre)
                    moved, moved_affine = cases.moving_image(data, affine, truth, rng)
                    moving = scratch / "moving.nii.gz"
                    nib.save(nib.Nifti1Image(moved, moved_affine), moving)
                    for program in programs:
                        out = scratch / "out"
                        out.mkdir(exist_ok=True)
                        for f in out.iterdir():
                            f.unlink()
                        if program == "quorvex":
                            status, seconds, mib = run_measured(
                                [register, str(fixed), str(moving), str(out / "affine.txt"),
                                 "--threads", str(args.threads)], env)
                            estimate = np.loadtxt(out / "affine.txt") if status == 0 else None
                        else:
                            status, seconds, mib = run_measured(
                                ["elastix", "-f", str(fixed), "-m", str(moving), "-p", str(scratch / "affine.txt"),
                                 "-out", str(out), "-threads", str(args.threads)], env)
                            estimate = elastix_affine(out) if status == 0 else None
                        error = cases.target_error(points, truth, estimate) if estimate is not None else float("inf")
                        results[(band, program)].append((error, seconds, mib, voxel))
                        print(f"{Path(volume).name} band {band} case {n} {program}: error {error:.3f} mm "
                              f"({error / voxel:.2f} voxel), {seconds:.1f} s, {mib:.0f} MiB", file=sys.stderr,
                              flush=True)
    print("| band | program | success | median error (mm) | 90th pct error (mm) | median time (s) | peak memory (MiB) |")
    print("|---|---|---|---|---|---|---|")

    def shown(value):
        return f"{value:.3f}" if np.isfinite(value) else "failed"

    for band in cases.BANDS:
        for program in programs:
            r = results[(band, program)]
            # A failed registration counts as an infinite error; percentiles
            # by nearest rank, so that one may be "failed".
            errors = np.array([e for e, _, _, _ in r])
            ok = sum(1 for e, _, _, v in r if e < v)
            median = np.percentile(errors, 50, method="inverted_cdf")
            p90 = np.percentile(errors, 90, method="inverted_cdf")
            print(f"| {band} | {program} | {ok}/{len(r)} | {shown(median)} | {shown(p90)} | "
                  f"{np.median([s for _, s, _, _ in r]):.1f} | {max(m for _, _, m, _ in r):.0f} |")


if __name__ == "__main__":
    main()
