// The registration calls of _quorvex: describe, match, register and
// resample over NumPy arrays, the GIL released while they run. The Python
// layer (quorvex/registration.py) gives them their documented form.

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "quorvex/errors.h"
#include "quorvex/register.h"
#include "register_module.h"

namespace py = pybind11;

namespace quorvex {
namespace {

// A volume as the library reads it: float32, x fastest (Fortran order for
// an array indexed [x, y, z]); pybind11 converts any other array once.
using VolumeArray = py::array_t<float, py::array::f_style | py::array::forcecast>;
using DoubleArray = py::array_t<double, py::array::c_style | py::array::forcecast>;

// Builds the library's placed volume from a NumPy pair. The view borrows the array's samples
// without copying, so the array must outlive the result. The affine is a C-order double array, so
// its 16 values copy straight into the row-major 4 x 4 field. Both checks throw
// std::invalid_argument, which pybind11 raises in Python as ValueError.
PlacedVolume placed(const VolumeArray& volume, const DoubleArray& affine)
{
    if (volume.ndim() != 3) throw std::invalid_argument("a volume must have 3 axes");
    if (affine.ndim() != 2 || affine.shape(0) != 4 || affine.shape(1) != 4)
        throw std::invalid_argument("an affine must be a 4 x 4 array");
    PlacedVolume p;
    p.volume = VolumeView{volume.data(), volume.shape(0), volume.shape(1), volume.shape(2)};
    std::memcpy(p.affine, affine.data(), sizeof p.affine);
    return p;
}

// Same 4 x 4 check as placed. The C-order input makes the memcpy fill `out` row by row.
void copy_affine(const DoubleArray& in, double (&out)[4][4])
{
    if (in.ndim() != 2 || in.shape(0) != 4 || in.shape(1) != 4)
        throw std::invalid_argument("an affine must be a 4 x 4 array");
    std::memcpy(out, in.data(), sizeof out);
}

// A fresh C-order 4 x 4 float64 array, copied from `a`. It does not refer back to the library's
// result.
py::array_t<double> affine_array(const double (&a)[4][4])
{
    py::array_t<double> out({4, 4});
    std::memcpy(out.mutable_data(), a, sizeof a);
    return out;
}

// A DescriptorSet as a dict of arrays: xyz_mm (n, 3), scale_mm (n,), frame
// (n, 3, 3) with the axes as columns, is_maximum (n,), index (n,),
// descriptors (n, DESCRIPTOR_SIZE), spacing.
py::dict set_arrays(const DescriptorSet& s)
{
    const auto n = static_cast<py::ssize_t>(s.keypoints.size());
    // Every array starts uninitialized; the loop below fills each row of each of them.
    py::array_t<double> xyz({n, py::ssize_t{3}}), scale(n), frame({n, py::ssize_t{3}, py::ssize_t{3}});
    py::array_t<bool> maximum(n);
    py::array_t<std::int64_t> index(n);
    py::array_t<float> descriptors({n, py::ssize_t{DESCRIPTOR_SIZE}});
    double* x = xyz.mutable_data();
    double* sc = scale.mutable_data();
    double* f = frame.mutable_data();
    bool* m = maximum.mutable_data();
    std::int64_t* ix = index.mutable_data();
    for (py::ssize_t i = 0; i < n; ++i) {
        const WorldKeypoint& k = s.keypoints[static_cast<std::size_t>(i)];
        for (int c = 0; c < 3; ++c) x[3 * i + c] = k.position[c];
        for (int c = 0; c < 9; ++c) f[9 * i + c] = k.frame[c];
        sc[i] = k.scale;
        m[i] = k.maximum;
        ix[i] = k.index;
    }
    // The memcpy assumes the set's descriptors form n rows of DESCRIPTOR_SIZE floats, one row per
    // keypoint in order.
    if (!s.descriptors.empty())
        std::memcpy(descriptors.mutable_data(), s.descriptors.data(), s.descriptors.size() * sizeof(float));
    py::dict d;
    d["xyz_mm"] = xyz;
    d["scale_mm"] = scale;
    d["frame"] = frame;
    d["is_maximum"] = maximum;
    d["index"] = index;
    d["descriptors"] = descriptors;
    // Spacing is a plain Python float, not an array.
    d["spacing"] = s.spacing;
    return d;
}

// The reverse of set_arrays, for dicts that came from describe or were built in Python. xyz_mm,
// scale_mm, is_maximum and descriptors are required; index and spacing are optional. Frames are
// not read back. forcecast converts other dtypes and layouts once.
DescriptorSet set_from(const py::dict& d)
{
    DescriptorSet s;
    const auto xyz = d["xyz_mm"].cast<DoubleArray>();
    const auto scale = d["scale_mm"].cast<DoubleArray>();
    const auto maximum = d["is_maximum"].cast<py::array_t<bool, py::array::c_style | py::array::forcecast>>();
    const auto descriptors = d["descriptors"].cast<py::array_t<float, py::array::c_style | py::array::forcecast>>();
    // The row count comes from the number of scales; every other array must agree with it.
    const py::ssize_t n = scale.size();
    if (xyz.ndim() != 2 || xyz.shape(0) != n || xyz.shape(1) != 3 || maximum.size() != n ||
        descriptors.ndim() != 2 || descriptors.shape(0) != n || descriptors.shape(1) != DESCRIPTOR_SIZE)
        throw std::invalid_argument("descriptor arrays of different lengths, or not of " +
                                    std::to_string(DESCRIPTOR_SIZE) + " floats each");
    // Rows of one index are one keypoint described in several frames; a set
    // without indices has one row per keypoint.
    py::array_t<std::int64_t, py::array::c_style | py::array::forcecast> index;
    if (d.contains("index")) {
        index = d["index"].cast<py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>>();
        if (index.size() != n) throw std::invalid_argument("an index per descriptor, or none");
        // Keeps the static_cast<int> below lossless: for example, 2^31 or -1 is rejected here
        // rather than wrapping.
        for (py::ssize_t i = 0; i < n; ++i)
            if (index.data()[i] < 0 || index.data()[i] > INT32_MAX)
                throw std::invalid_argument("indices run from 0 to 2^31 - 1");
    }
    s.keypoints.resize(static_cast<std::size_t>(n));
    for (py::ssize_t i = 0; i < n; ++i) {
        WorldKeypoint& k = s.keypoints[static_cast<std::size_t>(i)];
        for (int c = 0; c < 3; ++c) k.position[c] = xyz.data()[3 * i + c];
        k.scale = scale.data()[i];
        k.maximum = maximum.data()[i];
        // Without an index column each row is its own keypoint: three rows get indices 0, 1 and 2.
        k.index = static_cast<int>(d.contains("index") ? index.data()[i] : i);
        // Frames are set to identity, since the dict's frame column is never read.
        k.frame[0] = k.frame[4] = k.frame[8] = 1;
    }
    // The descriptors are copied row-major, n * DESCRIPTOR_SIZE floats.
    s.descriptors.assign(descriptors.data(), descriptors.data() + descriptors.size());
    // Without a spacing key the set keeps DescriptorSet's default spacing.
    if (d.contains("spacing")) s.spacing = d["spacing"].cast<double>();
    return s;
}

// Turns double voxel positions into the library's float keypoints and describes them in the placed
// volume. threads and limit pass through unchecked. The GIL is released only around describe,
// after all Python objects have been read.
py::dict describe_array(const VolumeArray& volume, const DoubleArray& affine, const DoubleArray& xyz,
                        const DoubleArray& scale, const py::array_t<bool, py::array::c_style | py::array::forcecast>& maximum,
                        int threads, int limit)
{
    const PlacedVolume image = placed(volume, affine);
    const py::ssize_t n = scale.size();
    if (xyz.ndim() != 2 || xyz.shape(0) != n || xyz.shape(1) != 3 || maximum.size() != n)
        throw std::invalid_argument("xyz must be (n, 3) beside n scales and n is_maximum flags");
    std::vector<Keypoint> keypoints(static_cast<std::size_t>(n));
    for (py::ssize_t i = 0; i < n; ++i) {
        Keypoint& k = keypoints[static_cast<std::size_t>(i)];
        // Resets the keypoint, so every field not set below (octave, frame, eigenvalues) keeps
        // Keypoint's default.
        k = Keypoint{};
        k.x = static_cast<float>(xyz.data()[3 * i]);
        k.y = static_cast<float>(xyz.data()[3 * i + 1]);
        k.z = static_cast<float>(xyz.data()[3 * i + 2]);
        k.scale = static_cast<float>(scale.data()[i]);
        k.maximum = maximum.data()[i];
    }
    DescribeOptions options;
    options.threads = threads;
    options.limit = limit;
    DescriptorSet s;
    {
        const py::gil_scoped_release nogil;
        s = describe(image, keypoints, options);
    }
    return set_arrays(s);
}

// The keypoints that registration itself uses. Positions are voxel coordinates returned as
// float64.
py::dict registration_keypoints(const VolumeArray& volume, const py::object& upsample, int threads)
{
    if (volume.ndim() != 3) throw std::invalid_argument("a volume must have 3 axes");
    const VolumeView view{volume.data(), volume.shape(0), volume.shape(1), volume.shape(2)};
    // None leaves the choice of twice-size detection to the library's default for this volume. Any
    // other value must convert to bool.
    const bool twice = upsample.is_none() ? upsampled_by_default(view) : upsample.cast<bool>();
    std::vector<Keypoint> k;
    {
        const py::gil_scoped_release nogil;
        k = detect_for_registration(view, twice, threads);
    }
    const auto n = static_cast<py::ssize_t>(k.size());
    py::array_t<double> xyz({n, py::ssize_t{3}}), scale(n);
    py::array_t<bool> maximum(n);
    for (py::ssize_t i = 0; i < n; ++i) {
        const Keypoint& p = k[static_cast<std::size_t>(i)];
        xyz.mutable_data()[3 * i] = p.x;
        xyz.mutable_data()[3 * i + 1] = p.y;
        xyz.mutable_data()[3 * i + 2] = p.z;
        scale.mutable_data()[i] = p.scale;
        maximum.mutable_data()[i] = p.maximum;
    }
    py::dict d;
    d["xyz"] = xyz;
    d["scale"] = scale;
    d["is_maximum"] = maximum;
    return d;
}

// Both dicts go through set_from before the GIL is dropped, so a malformed set fails early with
// ValueError. Each pair holds a fixed index and a moving index, as match returns them.
py::tuple match_sets(const py::dict& fixed, const py::dict& moving, double ratio, bool mutual, double scale_ratio,
                     int threads)
{
    const DescriptorSet a = set_from(fixed);
    const DescriptorSet b = set_from(moving);
    MatchOptions options;
    options.ratio = ratio;
    options.mutual = mutual;
    options.scale_ratio = scale_ratio;
    options.threads = threads;
    std::vector<Match> m;
    {
        const py::gil_scoped_release nogil;
        m = match(a, b, options);
    }
    const auto n = static_cast<py::ssize_t>(m.size());
    py::array_t<std::int64_t> pairs({n, py::ssize_t{2}});
    py::array_t<float> distance(n);
    for (py::ssize_t i = 0; i < n; ++i) {
        pairs.mutable_data()[2 * i] = m[static_cast<std::size_t>(i)].fixed;
        pairs.mutable_data()[2 * i + 1] = m[static_cast<std::size_t>(i)].moving;
        distance.mutable_data()[i] = m[static_cast<std::size_t>(i)].distance;
    }
    return py::make_tuple(pairs, distance);
}

// The registration's progress, called while the GIL is released: takes
// the GIL to run pending signal handlers (so that Ctrl-C stops the run at
// its next report) and to call `callback` (None for none) with (step,
// fraction). False stops the run: after an exception (kept in `raised` for
// the caller), or when the callable returned False.
bool report_registration(const py::object& callback, const RegisterProgress& p,
                         std::unique_ptr<py::error_already_set>& raised)
{
    // The GIL is taken on each report, because the engine calls this hook with the GIL released.
    const py::gil_scoped_acquire gil;
    if (PyErr_CheckSignals() != 0) {
        // The default-constructed error_already_set takes the pending Python error, here the one
        // the signal handler raised.
        raised = std::make_unique<py::error_already_set>();
        return false;
    }
    if (callback.is_none()) return true;
    try {
        const py::object answer = callback(py::str(p.step), p.fraction);
        // Only the False object itself stops the run; None, 0 or other falsy values let it go on.
        return answer.ptr() != Py_False;
    } catch (py::error_already_set& e) {
        raised = std::make_unique<py::error_already_set>(std::move(e));
        return false;
    }
}

// Checks the progress argument before any conversion or work is done. The volumes are borrowed
// through placed, so `fixed` and `moving` stay alive in the caller's frame for the whole run.
py::dict register_arrays(const VolumeArray& fixed, const DoubleArray& fixed_affine, const VolumeArray& moving,
                         const DoubleArray& moving_affine, const std::string& model, bool refine, int threads,
                         double ratio, const py::object& progress)
{
    if (!progress.is_none() && !PyCallable_Check(progress.ptr()))
        throw py::type_error("progress must be a callable or None");
    const PlacedVolume f = placed(fixed, fixed_affine);
    const PlacedVolume m = placed(moving, moving_affine);
    RegisterOptions options;
    // model_from_name fills options.model on success; an unknown name becomes a ValueError that
    // lists the accepted names.
    if (!model_from_name(model, options.model))
        throw std::invalid_argument("model must be 'rigid', 'similarity' or 'affine', not '" + model + "'");
    options.refine = refine;
    options.threads = threads;
    options.matching.ratio = ratio;
    std::unique_ptr<py::error_already_set> raised;
    // Captures `raised` and `progress` by reference; both live until register_volumes returns.
    options.progress = [&raised, &progress](const RegisterProgress& p) {
        return report_registration(progress, p, raised);
    };
    Registration r;
    // The GIL release is scoped to the try block, so it is reacquired before either catch or throw
    // below touches Python.
    try {
        const py::gil_scoped_release nogil;
        r = register_volumes(f, m, options);
    } catch (const Cancelled&) {
        // A stop caused by Ctrl-C or by an exception in the callable re-raises that Python error.
        // A plain False lets Cancelled go on to the module's translator.
        if (raised) throw py::error_already_set(std::move(*raised));
        throw;
    }
    // What the callable raised at the last report, which cannot stop a run
    // already over, still reaches the caller.
    if (raised) throw py::error_already_set(std::move(*raised));
    const auto n = static_cast<py::ssize_t>(r.matches.size());
    py::array_t<std::int64_t> pairs({n, py::ssize_t{2}});
    for (py::ssize_t i = 0; i < n; ++i) {
        pairs.mutable_data()[2 * i] = r.matches[static_cast<std::size_t>(i)].fixed;
        pairs.mutable_data()[2 * i + 1] = r.matches[static_cast<std::size_t>(i)].moving;
    }
    // Inliers are copied as int64 in the order the library gives them.
    py::array_t<std::int64_t> inliers(static_cast<py::ssize_t>(r.inliers.size()));
    for (std::size_t i = 0; i < r.inliers.size(); ++i) inliers.mutable_data()[i] = r.inliers[i];
    py::dict d;
    d["affine"] = affine_array(r.affine);
    d["fixed"] = set_arrays(r.fixed);
    d["moving"] = set_arrays(r.moving);
    d["matches"] = pairs;
    d["inliers"] = inliers;
    d["residual"] = r.residual;
    d["refined_residual"] = r.refined_residual;
    d["refined"] = r.refined;
    d["correlation"] = r.correlation;
    return d;
}

// Resamples the moving volume onto an x by y by z grid. The grid is placed by fixed_affine and
// mapped through `affine`.
py::array_t<float> resample_array(const VolumeArray& moving, const DoubleArray& moving_affine, std::int64_t x,
                                  std::int64_t y, std::int64_t z, const DoubleArray& fixed_affine,
                                  const DoubleArray& affine, int threads)
{
    const PlacedVolume m = placed(moving, moving_affine);
    double grid[4][4], map[4][4];
    copy_affine(fixed_affine, grid);
    copy_affine(affine, map);
    VolumeBuffer out;
    {
        const py::gil_scoped_release nogil;
        out = resample(m, x, y, z, grid, map, threads);
    }
    // A Fortran-order array keeps x fastest, the same layout as VolumeBuffer, so one memcpy of
    // volume_size floats fills it. The result is a copy, not a view of `out`.
    py::array_t<float, py::array::f_style> result({x, y, z});
    std::memcpy(result.mutable_data(), out.data(), out.volume_size() * sizeof(float));
    return result;
}

// The ITK file is written first. If the elastix part then fails (bad grid shape, missing grid
// affine or a write error), the ITK file stays written.
void write_transform_files(const DoubleArray& affine, const py::object& itk, const py::object& elastix,
                           const py::object& grid_shape, const py::object& grid_affine)
{
    double a[4][4];
    copy_affine(affine, a);
    if (!itk.is_none()) write_itk_transform(itk.cast<std::string>(), a);
    if (!elastix.is_none()) {
        // Needed only for elastix. With grid_shape None this cast raises before anything is
        // written for elastix.
        const auto shape = grid_shape.cast<std::vector<std::int64_t>>();
        if (shape.size() != 3) throw std::invalid_argument("the fixed grid's shape must have 3 axes");
        double g[4][4];
        copy_affine(grid_affine.cast<DoubleArray>(), g);
        write_elastix_transform(elastix.cast<std::string>(), a, shape[0], shape[1], shape[2], g);
    }
}

}  // namespace

// Adds the registration calls to the module that module.cpp builds.
void bind_register(py::module_& m)
{
    // RegistrationError derives from RuntimeError, so Python code catching RuntimeError also
    // catches it.
    auto& failure = py::register_exception<RegistrationError>(m, "RegistrationError", PyExc_RuntimeError);
    failure.doc() = "A registration that could not be made: too few keypoints, too few consistent matches, or a "
                     "degenerate transform. str() says which.";
    // Exported so Python code can shape descriptor arrays to match what set_from requires.
    m.attr("DESCRIPTOR_SIZE") = DESCRIPTOR_SIZE;
    m.def("describe", &describe_array, py::arg("volume"), py::arg("affine"), py::arg("xyz"), py::arg("scale"),
          py::arg("is_maximum"), py::arg("threads"), py::arg("limit"),
          "Descriptors of keypoints (voxel positions) of a float32 [x, y, z] volume placed by affine; a dict.");
    m.def("registration_keypoints", &registration_keypoints, py::arg("volume"), py::arg("upsample"), py::arg("threads"),
          "detect_for_registration over a float32 [x, y, z] volume: dict of xyz (n, 3), scale, is_maximum.");
    m.def("match", &match_sets, py::arg("fixed"), py::arg("moving"), py::arg("ratio"), py::arg("mutual"),
          py::arg("scale_ratio"), py::arg("threads"),
          "Matches between two describe dicts: ((k, 2) index pairs, (k,) distances).");
    // Only progress has a default; the Python layer supplies every other argument.
    m.def("register", &register_arrays, py::arg("fixed"), py::arg("fixed_affine"), py::arg("moving"),
          py::arg("moving_affine"), py::arg("model"), py::arg("refine"), py::arg("threads"), py::arg("ratio"),
          py::arg("progress") = py::none(),
          "register_volumes over two placed float32 [x, y, z] volumes; a dict. progress(step, fraction) is "
          "called at every step and between (False stops the run with Cancelled).");
    m.def("resample", &resample_array, py::arg("moving"), py::arg("moving_affine"), py::arg("x"), py::arg("y"),
          py::arg("z"), py::arg("fixed_affine"), py::arg("affine"), py::arg("threads"),
          "The moving volume resampled on an x * y * z grid placed by fixed_affine through affine.");
    m.def("write_transform_files", &write_transform_files, py::arg("affine"), py::arg("itk"), py::arg("elastix"),
          py::arg("grid_shape"), py::arg("grid_affine"), "Writes an ITK and/or elastix transform file.");
}

}  // namespace quorvex
