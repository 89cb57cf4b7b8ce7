// _quorvex: the library's detect, load, keypoint file and whole-file
// writer as the quorvex package (python/quorvex/) uses them. Every detect
// entry takes one Options object. This layer takes arrays as they are
// ready for the library (float32, x fastest, aligned) and gives results as
// plain NumPy arrays; the package turns any other array into that form and
// the results into its Keypoints.

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <sys/stat.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "quorvex/quorvex.h"
#include "register_module.h"

namespace py = pybind11;

namespace quorvex {
namespace {

// NumPy's flag of an array whose elements are aligned for their type.
constexpr int NPY_ALIGNED = 0x0100;

const char* stage_name(Stage stage)
{
    switch (stage) {
    case Stage::octave: return "octave";
    case Stage::diff: return "diff";
    case Stage::peaks: return "peaks";
    case Stage::keypoints: return "keypoints";
    case Stage::subsample: return "subsample";
    case Stage::done: return "done";
    case Stage::message: return "message";
    case Stage::working: return "working";
    }
    return "working";
}

// A float array of `shape` over `data`, which `owner` holds: the array keeps
// the owner alive and frees it with its last reference, so nothing is copied.
template <class Owner>
py::array array_holding(Owner owner, const float* data, std::vector<py::ssize_t> shape,
                        std::vector<py::ssize_t> strides)
{
    auto held = std::make_unique<Owner>(std::move(owner));
    py::capsule base(held.get(), [](void* p) { delete static_cast<Owner*>(p); });
    held.release();  // the capsule owns it from here
    return py::array(py::dtype::of<float>(), std::move(shape), std::move(strides), data, base);
}

// The Python error that stopped a run, held until the run has returned.
// Its references are dropped with the GIL held: the holder lives outside
// the section that releases it.
struct PendingError {
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* trace = nullptr;

    PendingError() = default;
    PendingError(const PendingError&) = delete;
    PendingError& operator=(const PendingError&) = delete;
    ~PendingError()
    {
        Py_XDECREF(type);
        Py_XDECREF(value);
        Py_XDECREF(trace);
    }
    [[nodiscard]] bool set() const { return type != nullptr; }
    void fetch() { PyErr_Fetch(&type, &value, &trace); }
    // Raises the error in the interpreter; the holder is empty afterwards.
    [[noreturn]] void raise()
    {
        PyErr_Restore(type, value, trace);
        type = value = trace = nullptr;
        throw py::error_already_set();
    }
};

// The options of a run, one object for every detect entry: the package
// makes it from its keyword arguments. `progress` is None or a callable
// receiving (octave, stage, keypoints, message, fraction) at every step, and
// at the working ticks between steps too when `ticks` is set.
struct RunOptions {
    int threads = 0;                  // 0: as OpenMP decides
    bool reference = false;           // the plain reference loops
    bool keep_patches = false;
    std::uint64_t memory_budget = 0;  // bytes of planes; 0: the library's default
    py::object progress = py::none();
    bool ticks = false;
};

// What the progress callback of one run shares with the caller: the
// callable (None for none), whether it hears the working ticks, and the
// error that stopped the run.
struct RunState {
    py::object callback;
    bool ticks = false;
    PendingError error;
};

// The engine's progress, called on the thread that runs detect while it
// does not hold the GIL: takes the GIL to run pending signal handlers at
// every report, working ticks included (so Ctrl-C raises KeyboardInterrupt
// promptly), and calls the callable with (octave, stage, keypoints,
// message, fraction). False stops the run: after an exception, or when the
// callable returned False.
bool report_progress(RunState& state, const Progress& progress)
{
    const py::gil_scoped_acquire gil;
    if (PyErr_CheckSignals() != 0) {
        state.error.fetch();
        return false;
    }
    if (state.callback.is_none() || (progress.stage == Stage::working && !state.ticks)) return true;
    try {
        const py::object message =
            progress.message != nullptr ? py::object(py::str(progress.message)) : py::object(py::none());
        const py::object answer = state.callback(progress.octave, stage_name(progress.stage),
                                                 static_cast<long long>(progress.keypoints), message,
                                                 progress.fraction);
        if (answer.ptr() == Py_False) return false;
    } catch (py::error_already_set& e) {
        e.restore();
        state.error.fetch();
        return false;
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
        state.error.fetch();
        return false;
    }
    return true;
}

// The arrays of a run's keypoints, by name.
py::dict keypoint_arrays(const std::vector<Keypoint>& keypoints, std::vector<float>&& patches, bool keep_patches)
{
    const auto n = static_cast<py::ssize_t>(keypoints.size());
    py::array_t<float> xyz({n, py::ssize_t{3}});
    py::array_t<float> scale(n);
    py::array_t<std::int32_t> octave(n);
    py::array_t<bool> is_maximum(n);
    py::array_t<float> frame({n, py::ssize_t{3}, py::ssize_t{3}});
    py::array_t<float> eigenvalues({n, py::ssize_t{3}});
    float* xyz_out = xyz.mutable_data();
    float* scale_out = scale.mutable_data();
    std::int32_t* octave_out = octave.mutable_data();
    bool* maximum_out = is_maximum.mutable_data();
    float* frame_out = frame.mutable_data();
    float* eigen_out = eigenvalues.mutable_data();
    for (std::size_t i = 0; i < keypoints.size(); ++i) {
        const Keypoint& k = keypoints[i];
        xyz_out[3 * i] = k.x;
        xyz_out[3 * i + 1] = k.y;
        xyz_out[3 * i + 2] = k.z;
        scale_out[i] = k.scale;
        octave_out[i] = k.octave;
        maximum_out[i] = k.maximum;
        std::memcpy(frame_out + 9 * i, k.frame, sizeof k.frame);
        std::memcpy(eigen_out + 3 * i, k.eigenvalues, sizeof k.eigenvalues);
    }
    py::dict result;
    result["xyz"] = xyz;
    result["scale"] = scale;
    result["octave"] = octave;
    result["is_maximum"] = is_maximum;
    result["frame"] = frame;
    result["eigenvalues"] = eigenvalues;
    if (keep_patches) {
        // Each patch is x fastest, then y, then z; indexed [n, x, y, z] like
        // the volumes, so its strides are those of a Fortran-order block.
        constexpr auto side = static_cast<py::ssize_t>(PATCH_SIDE);
        constexpr auto f = static_cast<py::ssize_t>(sizeof(float));
        const float* data = patches.data();
        result["patch"] = array_holding(std::move(patches), data, {n, side, side, side},
                                        {PATCH_SIZE * f, f, side * f, side * side * f});
    } else {
        result["patch"] = py::none();
    }
    return result;
}

// The library's options of one run, with its progress hook reporting to
// `state`, which takes the callable from `run`.
DetectOptions detect_options(RunState& state, const RunOptions& run)
{
    if (run.threads < 0) throw py::value_error("threads must be None or at least 1");
    if (!run.progress.is_none() && !PyCallable_Check(run.progress.ptr()))
        throw py::type_error("progress must be a callable or None");
    state.callback = run.progress;
    state.ticks = run.ticks;
    DetectOptions options;
    options.threads = run.threads;
    if (run.memory_budget > 0) options.memory_budget = static_cast<std::size_t>(run.memory_budget);
    options.reference = run.reference;
    options.keep_patches = run.keep_patches;
    options.progress = [&state](const Progress& progress) { return report_progress(state, progress); };
    return options;
}

// What a slab reader raised, carried through the engine to the caller.
struct ReaderRaised {};

// A run of detect with the GIL released (what it reads stays referenced by
// the caller's frame, and the engine only reads it): a stop, or the error of
// the progress callable or of a slab reader, raised again once it is over.
template <class Run>
Detection detect_released(RunState& state, const Run& run)
{
    Detection found;
    bool stopped = false;
    {
        const py::gil_scoped_release nogil;
        try {
            found = run();
        } catch (const Cancelled&) {
            stopped = true;
        } catch (const ReaderRaised&) {
            stopped = true;
        }
    }
    // The library hands the free heap back as its run ends, but part of
    // what a run used is freed only after that, on its way out through here
    // (measured: a run stopped by Ctrl-C at the wrong moment left 185 MB
    // resident); so it is handed back again here, and an interpreter
    // running volume after volume, or stopped again and again, keeps no
    // run's planes.
#if defined(__GLIBC__)
    (void)malloc_trim(0);
#endif
    if (stopped) {
        if (state.error.set()) state.error.raise();
        throw Cancelled();
    }
    return found;
}

// detect over a float32 array indexed [x, y, z] with x fastest (NumPy's
// Fortran order), aligned; other arrays raise ValueError, and so do the
// volumes the library refuses (no samples on an axis, fewer than 2 slices).
py::dict detect_array(const py::array& volume, const RunOptions& run)
{
    if (volume.ndim() != 3) throw py::value_error("the volume must have 3 axes");
    if (!volume.dtype().equal(py::dtype::of<float>()))
        throw py::value_error("the volume must be native float32 here");
    if ((volume.flags() & py::array::f_style) == 0 || (volume.flags() & NPY_ALIGNED) == 0)
        throw py::value_error("the volume must be aligned and x fastest (Fortran order) here");

    VolumeView view;
    view.data = static_cast<const float*>(volume.data());
    view.x = volume.shape(0);
    view.y = volume.shape(1);
    view.z = volume.shape(2);

    RunState state;
    const DetectOptions options = detect_options(state, run);
    Detection found = detect_released(state, [&] { return detect(view, options); });
    return keypoint_arrays(found.keypoints, std::move(found.patches), run.keep_patches);
}

// Planes from a Python callable: read(first, count) returns a native
// float32 array of shape (x, y, count), x fastest, which is copied into the
// engine's slab. The callable runs with the GIL held; whatever it raises
// ends the run and is raised again to the caller.
class CallableSource final : public PlaneSource {
public:
    CallableSource(std::int64_t x, std::int64_t y, std::int64_t z, py::object read, RunState& state)
        : PlaneSource(x, y, z), read_(std::move(read)), state_(state)
    {
    }
    ~CallableSource() override
    {
        const py::gil_scoped_acquire gil;
        read_ = py::object();
    }
    CallableSource(const CallableSource&) = delete;
    CallableSource& operator=(const CallableSource&) = delete;

    void read(std::int64_t first, std::int64_t count, float* out) override
    {
        const py::gil_scoped_acquire gil;
        try {
            const py::object got = read_(first, count);
            if (!py::isinstance<py::array>(got))
                throw py::value_error("a slab reader must return a float32 array of shape (x, y, count), x fastest");
            const py::array slab = py::reinterpret_borrow<py::array>(got);
            if (slab.ndim() != 3 || slab.shape(0) != x() || slab.shape(1) != y() ||
                slab.shape(2) != count || !slab.dtype().equal(py::dtype::of<float>()) ||
                (slab.flags() & py::array::f_style) == 0)
                throw py::value_error("a slab reader must return a float32 array of shape (x, y, count), x fastest");
            std::memcpy(out, slab.data(),
                        static_cast<std::size_t>(x() * y() * count) * sizeof(float));
        } catch (py::error_already_set& e) {
            e.restore();
            state_.error.fetch();
            throw ReaderRaised();
        } catch (const std::exception& e) {
            PyErr_SetString(PyExc_ValueError, e.what());
            state_.error.fetch();
            throw ReaderRaised();
        }
    }

private:
    py::object read_;
    RunState& state_;
};

// detect over a volume of x by y by z samples read slab by slab through
// read(first, count), planes first .. first + count - 1 in increasing order.
py::dict detect_slabs(std::int64_t x, std::int64_t y, std::int64_t z, const py::object& read,
                      const RunOptions& run)
{
    RunState state;
    const DetectOptions options = detect_options(state, run);
    std::unique_ptr<CallableSource> source;
    try {
        source = std::make_unique<CallableSource>(x, y, z, read, state);
    } catch (const std::invalid_argument& e) {
        throw py::value_error(e.what());
    }
    Detection found = detect_released(state, [&] { return detect(*source, options); });
    return keypoint_arrays(found.keypoints, std::move(found.patches), run.keep_patches);
}

// detect over the file at path, read plane by plane as it is opened by
// open_volume: (the dict of arrays, the affine or None).
py::tuple detect_path(const std::string& path, const RunOptions& run)
{
    RunState state;
    const DetectOptions options = detect_options(state, run);
    OpenedVolume opened;
    {
        const py::gil_scoped_release nogil;
        opened = open_volume(path);
    }
    if (opened.source->z() < 2)
        throw py::value_error("the volume needs at least 2 slices along z, it has " +
                              std::to_string(opened.source->z()));
    Detection found = detect_released(state, [&] { return detect(*opened.source, options); });
    py::object affine = py::none();
    if (opened.has_affine) {
        py::array_t<double> matrix({py::ssize_t{4}, py::ssize_t{4}});
        std::memcpy(matrix.mutable_data(), opened.affine, sizeof opened.affine);
        affine = matrix;
    }
    return py::make_tuple(keypoint_arrays(found.keypoints, std::move(found.patches), run.keep_patches), affine);
}

// load_volume as (array indexed [x, y, z], Fortran order, over the loaded
// samples; the affine as a 4 x 4 float64 array, or None).
py::tuple load_array(const std::string& path)
{
    LoadedVolume loaded;
    {
        const py::gil_scoped_release nogil;
        loaded = load_volume(path);
    }
    VolumeBuffer& buffer = loaded.volume;
    const py::ssize_t x = buffer.x();
    const py::ssize_t y = buffer.y();
    const py::ssize_t z = buffer.z();
    constexpr auto f = static_cast<py::ssize_t>(sizeof(float));
    const float* data = buffer.data();
    py::array samples = array_holding(std::move(buffer), data, {x, y, z}, {f, x * f, x * y * f});
    py::object affine = py::none();
    if (loaded.has_affine) {
        py::array_t<double> matrix({py::ssize_t{4}, py::ssize_t{4}});
        std::memcpy(matrix.mutable_data(), loaded.affine, sizeof loaded.affine);
        affine = matrix;
    }
    return py::make_tuple(samples, affine);
}

// write_keypoint_file from positions (n, 3) and scales (n,).
void write_keypoints(const std::string& path, const py::array_t<float, py::array::c_style>& xyz,
                     const py::array_t<float, py::array::c_style>& scale)
{
    if (xyz.ndim() != 2 || xyz.shape(1) != 3) throw py::value_error("xyz must have shape (n, 3)");
    if (scale.ndim() != 1 || scale.shape(0) != xyz.shape(0)) throw py::value_error("scale must have shape (n,)");
    std::vector<Keypoint> keypoints(static_cast<std::size_t>(xyz.shape(0)));
    const float* p = xyz.data();
    const float* s = scale.data();
    for (std::size_t i = 0; i < keypoints.size(); ++i) {
        keypoints[i].x = p[3 * i];
        keypoints[i].y = p[3 * i + 1];
        keypoints[i].z = p[3 * i + 2];
        keypoints[i].scale = s[i];
    }
    const py::gil_scoped_release nogil;
    write_keypoint_file(path, keypoints);
}

// read_keypoint_file as the arrays detect gives; what the file does not
// record is -1 (octave), False or 0.
py::dict read_keypoints(const std::string& path)
{
    std::vector<Keypoint> keypoints;
    {
        const py::gil_scoped_release nogil;
        keypoints = read_keypoint_file(path);
    }
    return keypoint_arrays(keypoints, {}, false);
}

// A FileError as OSError: str() is "PATH: REASON", with filename and
// strerror set; FileNotFoundError when nothing is at the path.
void raise_os_error(const FileError& e)
{
    struct stat info {};
    const bool missing = ::stat(e.path().c_str(), &info) != 0 && dynamic_cast<const LoadError*>(&e) != nullptr;
    PyObject* kind = missing ? PyExc_FileNotFoundError : PyExc_OSError;
    py::object error = py::reinterpret_borrow<py::object>(kind)(py::str(e.what()));
    error.attr("filename") = e.path();
    error.attr("strerror") = e.reason();
    PyErr_SetObject(kind, error.ptr());
}

}  // namespace
}  // namespace quorvex

PYBIND11_MODULE(_quorvex, m)
{
    using namespace quorvex;
    m.doc() = "The quorvex library's calls behind the quorvex package; use the package instead.";
    m.attr("__version__") = library_version();
    m.attr("PATCH_SIDE") = PATCH_SIDE;

    // Kept for the life of the process: the interpreter may still raise it
    // while modules are torn down.
    static auto* cancelled = new py::exception<Cancelled>(m, "Cancelled");
    cancelled->doc() = "A run stopped because its progress callable returned False.";
    py::register_exception_translator([](std::exception_ptr p) {
        try {
            if (p) std::rethrow_exception(p);
        } catch (const Cancelled&) {
            PyErr_SetString(cancelled->ptr(), "the progress callable stopped the run");
        } catch (const FileError& e) {
            raise_os_error(e);
        }
    });

    py::class_<RunOptions>(m, "Options",
                           "The options of one detect run, shared by detect, detect_slabs and detect_path.")
        .def(py::init([](int threads, bool reference, bool keep_patches, std::uint64_t memory_budget,
                         py::object progress, bool ticks) {
                 RunOptions run;
                 run.threads = threads;
                 run.reference = reference;
                 run.keep_patches = keep_patches;
                 run.memory_budget = memory_budget;
                 run.progress = std::move(progress);
                 run.ticks = ticks;
                 return run;
             }),
             py::kw_only(), py::arg("threads") = 0, py::arg("reference") = false, py::arg("keep_patches") = false,
             py::arg("memory_budget") = 0, py::arg("progress") = py::none(), py::arg("ticks") = false)
        .def_readwrite("threads", &RunOptions::threads, "Threads of the accelerated passes; 0: as OpenMP decides.")
        .def_readwrite("reference", &RunOptions::reference, "Run the plain reference loops.")
        .def_readwrite("keep_patches", &RunOptions::keep_patches, "Keep each keypoint's 11 x 11 x 11 samples.")
        .def_readwrite("memory_budget", &RunOptions::memory_budget,
                       "Bytes the engine's planes may take; 0: the library's default.")
        .def_readwrite("progress", &RunOptions::progress,
                       "None, or a callable receiving (octave, stage, keypoints, message, fraction); False stops "
                       "the run.")
        .def_readwrite("ticks", &RunOptions::ticks,
                       "Whether progress also hears the working ticks between steps (stage \"working\").");

    m.def("detect", &detect_array, py::arg("volume"), py::arg("options"),
          "detect over a native float32 array indexed [x, y, z], x fastest; a dict of arrays.");
    m.def("detect_slabs", &detect_slabs, py::arg("x"), py::arg("y"), py::arg("z"), py::arg("read"),
          py::arg("options"),
          "detect over x by y by z samples that read(first, count) gives slab by slab as float32 (x, y, count) "
          "arrays, x fastest; a dict of arrays.");
    m.def("detect_path", &detect_path, py::arg("path"), py::arg("options"),
          "detect over the volume at path, read plane by plane; (dict of arrays, affine or None).");
    m.def("load", &load_array, py::arg("path"),
          "The volume at path as (float32 array indexed [x, y, z], affine or None).");
    m.def("write_keypoints", &write_keypoints, py::arg("path"), py::arg("xyz"), py::arg("scale"),
          "Writes the keypoint file of positions (n, 3) and scales (n,).");
    m.def(
        "write_whole_file",
        [](const std::string& path, const py::bytes& bytes) {
            std::string data = bytes;
            const py::gil_scoped_release nogil;
            write_whole_file(path, data);
        },
        py::arg("path"), py::arg("data"),
        "Writes bytes to path all or nothing, through the keypoint file's writer.");
    m.def(
        "remove_abandoned_temporaries",
        [](const std::vector<std::string>& paths) {
            const py::gil_scoped_release nogil;
            return remove_abandoned_temporaries(paths);
        },
        py::arg("paths"),
        "Removes what writers of these paths killed before finishing left beside them; how many were removed.");
    m.def("read_keypoints", &read_keypoints, py::arg("path"),
          "The positions and scales of a keypoint file as detect's dict of arrays.");
    quorvex::bind_register(m);
}
