// The Python module `areaopen`: area opening and closing of NumPy images and
// volumes through the filter library (include/areaopen/areaopen.h), with
// the names, defaults and meaning of scikit-image's functions of the same
// names.
//
// The input is read in place through its strides (any order, negative and
// zero strides, read-only memory); only an input in non-native byte order
// or with misaligned samples is copied first. The result is a new
// C-ordered array of the input's dtype and shape. The library runs with the
// GIL released.

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>

#include "areaopen/areaopen.h"

namespace py = pybind11;

namespace {

// An exclusive bound: Filter refuses a product equal to it. 46340 x 46340 (2147395600 pixels)
// passes, 46341 x 46341 (2147488281) does not.
constexpr uint64_t kPixelLimit = uint64_t{1} << 31;

// Sets Python's error indicator first, then throws; error_already_set picks up the pending error
// when constructed, so the two steps cannot be swapped. Being noreturn, it can end functions that
// return a value, and switch cases, without a return or break after it.
[[noreturn]] void Raise(PyObject* type, const std::string& message)
{
    // Python makes its own string object from the text, so message may be a temporary that dies as
    // the exception unwinds.
    PyErr_SetString(type, message.c_str());
    throw py::error_already_set();
}

// For error texts. It runs the object's own __repr__; if that raises, its exception reaches the
// caller instead of the message being built.
std::string Repr(const py::handle& object) { return py::repr(object).cast<std::string>(); }

// The integer value of an argument that must be an integer (anything with
// __index__); TypeError otherwise. Values beyond 64 bits read as out_of_range.
int64_t IndexArgument(const py::handle& value, const char* name, bool* out_of_range)
{
    // Accepts int, bool and NumPy integers, but not 2.0: a float has no __index__, even when its
    // value is whole. The result is a new reference, released below once its value is read.
    PyObject* index = PyNumber_Index(value.ptr());
    if (index == nullptr) {
        // Drops the exception of the failed conversion before Repr calls into Python again, which
        // must not happen with an error pending.
        PyErr_Clear();
        // Names the type, not the value: 1.5 as connectivity gives "connectivity must be an
        // integer, not <class 'float'>".
        Raise(PyExc_TypeError, std::string(name) + " must be an integer, not " + Repr(py::type::handle_of(value)));
    }
    // For an integer beyond 64 bits, such as 2**70, the call sets overflow to 1 or -1, returns -1
    // and leaves no Python error pending. The -1 is then no real value, so callers test
    // out_of_range along with the range.
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(index, &overflow);
    Py_DECREF(index);
    *out_of_range = overflow != 0;
    return static_cast<int64_t>(v);
}

// The dtypes the library takes, by their NumPy names, and the library's types.
constexpr const char* kAcceptedDtypes = "uint8, uint16, int16, int32, uint32, float32 or float64";

// Matches on kind and item size only, so byte order plays no part: big-endian int16 also gives
// kInt16, and Filter converts the samples itself. bool (kind 'b'), int64 and float16 match no row
// and are refused.
areaopen::SampleType SampleTypeOf(const py::dtype& dtype)
{
    // One row of the table: NumPy's kind letter ('u' unsigned, 'i' signed, 'f' floating point),
    // the bytes of an item, and the library's type for the pair.
    struct Accepted {
        char kind;
        py::ssize_t bytes;
        areaopen::SampleType type;
    };
    // A new dtype needs its row here and its name in kAcceptedDtypes, which only feeds the message
    // below; the two docstrings list the dtypes as well.
    static constexpr Accepted kAccepted[] = {
        {'u', 1, areaopen::SampleType::kUint8},   {'u', 2, areaopen::SampleType::kUint16},
        {'i', 2, areaopen::SampleType::kInt16},   {'i', 4, areaopen::SampleType::kInt32},
        {'u', 4, areaopen::SampleType::kUint32},  {'f', 4, areaopen::SampleType::kFloat32},
        {'f', 8, areaopen::SampleType::kFloat64},
    };
    for (const Accepted& a : kAccepted)
        if (dtype.kind() == a.kind && dtype.itemsize() == a.bytes) return a.type;
    // Reached only when no row matched. The dtype is shown by its str(), as in "not int64".
    Raise(PyExc_ValueError, std::string("image dtype must be ") + kAcceptedDtypes + ", not " +
                                dtype.attr("__str__")().cast<std::string>());
}

// The library's connectivity for scikit-image's: 1 to ndim orthogonal steps.
int32_t LibraryConnectivity(const py::handle& value, int32_t ndim)
{
    // ndim must be 2 or 3, which Filter checks before calling; any value but 2 is handled as a
    // volume.
    bool out_of_range = false;
    const int64_t steps = IndexArgument(value, "connectivity", &out_of_range);
    // This check also keeps steps - 1 inside the tables below: at most 1 for kTwoD and 2 for
    // kThreeD.
    if (out_of_range || steps < 1 || steps > ndim) {
        const std::string accepted = ndim == 2 ? "1 (4 neighbours) or 2 (8 neighbours) for a 2-D image"
                                               : "1 (6 neighbours), 2 (18) or 3 (26) for a 3-D image";
        Raise(PyExc_ValueError, "connectivity must be " + accepted + ", not " + Repr(value));
    }
    // Indexed by steps - 1. Two steps mean 8 neighbours in an image but 18 in a volume; three
    // steps are refused for an image and mean 26 in a volume.
    static constexpr int32_t kTwoD[] = {4, 8};
    static constexpr int32_t kThreeD[] = {6, 18, 26};
    return ndim == 2 ? kTwoD[steps - 1] : kThreeD[steps - 1];
}

// None: the CPUs the process may run on (the library's 0).
int32_t LibraryThreads(const py::handle& value)
{
    // Only None selects the library's own choice. An explicit 0 from Python falls through to the
    // range check and is refused, although 0 is what the library is given for None.
    if (value.is_none()) return 0;
    bool out_of_range = false;
    const int64_t n = IndexArgument(value, "threads", &out_of_range);
    // The limit is asked of the library, so check and message follow it. Since most is an int32_t,
    // an n that passes fits the narrowing cast at the end.
    const int32_t most = areaopen::MaxThreads();
    if (out_of_range || n < 1 || n > most)
        Raise(PyExc_ValueError,
              "threads must be None (every CPU the process may run on) or an integer from 1 to " +
                  std::to_string(most) + ", not " + Repr(value));
    return static_cast<int32_t>(n);
}

// The threshold stays a double: fractions, negative numbers and infinities pass through, and only
// NaN and what Python cannot convert to a float are refused.
double LibraryLambda(const py::handle& value)
{
    const double lambda = PyFloat_AsDouble(value.ptr());
    // -1.0 is both a legal threshold and the call's failure mark, so only a pending Python error
    // tells them apart. Without the second test, area_threshold=-1 would be refused as not a
    // number.
    if (lambda == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
        Raise(PyExc_TypeError, "area_threshold must be a real number, not " + Repr(py::type::handle_of(value)));
    }
    // NaN compares false with every size, so no structure could be said to reach it.
    if (std::isnan(lambda)) Raise(PyExc_ValueError, "area_threshold must be a number, not NaN");
    return lambda;
}

// None: NaN refused; "lowest" or "highest": NaN ordered so.
areaopen::NanOrder LibraryNanOrder(const py::handle& value)
{
    if (value.is_none()) return areaopen::NanOrder::kRefuse;
    // The type is tested before the cast, which would fail with pybind11's own error on a value
    // such as 5. The comparison is exact: "Lowest" and b"lowest" both end in the ValueError below.
    if (py::isinstance<py::str>(value)) {
        const std::string order = value.cast<std::string>();
        if (order == "lowest") return areaopen::NanOrder::kLowest;
        if (order == "highest") return areaopen::NanOrder::kHighest;
    }
    Raise(PyExc_ValueError, "nan_order must be None (NaN is refused), 'lowest' or 'highest', not " + Repr(value));
}

// True when each sample's address is a multiple of the item size. A start address and strides that
// are all multiples guarantee it, since every address is the start plus whole multiples of
// strides. The item size cannot be zero here, as SampleTypeOf has already limited it to 1, 2, 4 or
// 8.
bool Aligned(const py::array& a)
{
    const auto bytes = static_cast<py::ssize_t>(a.itemsize());
    if (reinterpret_cast<uintptr_t>(a.data()) % static_cast<uintptr_t>(bytes) != 0) return false;
    // Negative and zero strides pass when they divide evenly: -8 % 4 is 0. An int32 field in
    // packed 5-byte records has stride 5, and 5 % 4 is 1, so Filter copies it.
    for (py::ssize_t k = 0; k < a.ndim(); ++k)
        if (a.strides(k) % bytes != 0) return false;
    return true;
}

// Turns a failed run into a Python exception. It creates Python objects, so the GIL must be held
// again, and it expects a status other than kOk: the default case would report that one as an
// error too.
[[noreturn]] void RaiseStatus(areaopen::Status status, const areaopen::FilterDetails& details, int32_t ndim)
{
    switch (status) {
    case areaopen::Status::kOutOfMemory:
        Raise(PyExc_MemoryError, areaopen::StatusMessage(status));
    case areaopen::Status::kThreadStart:
        Raise(PyExc_RuntimeError, areaopen::StatusMessage(status));
    // Only this status reads details. The first ndim entries of nan_position become an index as
    // one would type it: 0, 4 and 7 give "image[0, 4, 7]".
    case areaopen::Status::kNaN: {
        std::string at;
        for (int32_t k = 0; k < ndim; ++k)
            at += (k == 0 ? "" : ", ") + std::to_string(details.nan_position[k]);
        Raise(PyExc_ValueError, "image[" + at +
                                    "] is NaN (the first NaN in C order); NaN has no place in the order of the "
                                    "values, and nothing was filtered (nan_order='lowest' or 'highest' orders it)");
    }
    // Any other status is reported as a ValueError with the library's own text.
    default:
        Raise(PyExc_ValueError, areaopen::StatusMessage(status));
    }
}

// The body of both Python functions. It turns the arguments into library options, brings the
// samples into a form the library can read, allocates the result, describes both arrays by
// pointer, shape and strides, runs the filter without the GIL and maps a failure to an exception.
// The caller's array is not written to.
py::array Filter(const py::object& image, const py::object& area_threshold, const py::object& connectivity,
                 const py::object& threads, const py::object& nan_order, bool closing)
{
    py::module_ numpy = py::module_::import("numpy");
    // An ndarray comes back as it is, without a copy; other inputs are converted. A nested list of
    // Python ints becomes int64 on 64-bit Linux and is then refused by its dtype.
    py::array given = numpy.attr("asarray")(image);
    if (given.ndim() != 2 && given.ndim() != 3)
        Raise(PyExc_ValueError, "image must have 2 dimensions (rows, columns) or 3 (planes, rows, columns), not " +
                                    std::to_string(given.ndim()));
    // Taken before the options because the accepted range of connectivity depends on it.
    const auto ndim = static_cast<int32_t>(given.ndim());
    const py::dtype dtype = given.dtype();
    const areaopen::SampleType type = SampleTypeOf(dtype);

    // The options are checked before the empty-image return, so a bad argument raises for an empty
    // image too. When several are bad, the first in this order is reported: connectivity, threads,
    // area_threshold, nan_order.
    areaopen::FilterOptions options;
    options.connectivity = LibraryConnectivity(connectivity, ndim);
    options.threads = LibraryThreads(threads);
    options.lambda = LibraryLambda(area_threshold);
    options.closing = closing;
    options.nan_order = LibraryNanOrder(nan_order);

    // An image with a zero dimension has nothing to filter and does not reach the library; the
    // caller still gets an array of its own with the same dtype and shape.
    if (given.size() == 0) return numpy.attr("array")(given, py::arg("copy") = true);
    // Counts pixels of the shape, not memory: a single value broadcast to 65536 x 32768 is exactly
    // 2^31 pixels and is refused. Testing after each axis stops the loop at the first product that
    // is too large.
    uint64_t pixels = 1;
    for (int32_t k = 0; k < ndim; ++k) {
        pixels *= static_cast<uint64_t>(given.shape(k));
        if (pixels >= kPixelLimit) Raise(PyExc_ValueError, "image must have fewer than 2^31 pixels");
    }

    // The library reads native samples aligned for their type.
    const bool native = dtype.attr("isnative").cast<bool>();
    // Stays the original array unless a copy is needed. The conversion to native order yields a
    // new, aligned array, so the alignment test matters only for native input. This variable also
    // keeps a copy alive while the library reads through its pointer.
    py::array input = given;
    if (!native)
        input = given.attr("astype")(dtype.attr("newbyteorder")("="));
    else if (!Aligned(given))
        input = numpy.attr("array")(given, py::arg("copy") = true);

    // Made with the input's own dtype, so for swapped input the library's native samples are
    // stored under a non-native dtype until the byteswap at the end. On a little-endian machine a
    // big-endian uint16 1 is written as bytes 01 00, which the swap turns into 00 01. Without
    // given strides the array is C-ordered.
    py::array result(dtype, std::vector<py::ssize_t>(given.shape(), given.shape() + ndim));

    // The views only borrow memory; input and result own it and must outlive the call.
    areaopen::ImageView in;
    in.data = input.data();
    in.type = type;
    in.ndim = ndim;
    areaopen::OutputView out;
    out.data = result.mutable_data();
    out.type = type;
    out.ndim = ndim;
    // Strides are in bytes and come from input, not given, because a copy may be laid out
    // differently. A C-ordered int16 image of 5 rows and 7 columns has strides 14 and 2; its view
    // with the rows reversed has -14 and 2.
    for (int32_t k = 0; k < ndim; ++k) {
        in.shape[k] = out.shape[k] = static_cast<uint64_t>(input.shape(k));
        in.strides[k] = input.strides(k);
        out.strides[k] = result.strides(k);
    }
    // Declared outside the block so that they are still there once the GIL is held again.
    areaopen::Status status;
    areaopen::FilterDetails details;
    {
        // The block holds nothing but the library call, since no Python object may be touched
        // without the GIL. Its end takes the GIL back, which RaiseStatus and the byteswap need.
        // The pointers were fetched beforehand for the same reason.
        py::gil_scoped_release unlocked;
        status = areaopen::AreaFilter(in, out, options, &details);
    }
    // The exception leaves before result is returned, so a partly written array does not reach
    // Python.
    if (status != areaopen::Status::kOk) RaiseStatus(status, details, ndim);
    // The library wrote native samples into an array of the input's byte order.
    if (!native) result.attr("byteswap")(py::arg("inplace") = true);
    return result;
}

// The dtypes named here and in kFunctionDoc repeat kAccepted by hand, and kFunctionDoc gives the
// thread limit and the defaults as plain text; nothing ties them to the code, so they must be
// changed together.
constexpr const char* kModuleDoc = R"doc(Area opening and area closing of grey-scale images and volumes.

The filters of :mod:`skimage.morphology` of the same names, with the same
arguments and results, computed exactly on a max-tree that several threads
build at once:

- :func:`area_opening` removes every bright structure (a connected component
  of an upper level set) of fewer than ``area_threshold`` pixels, flattening
  it to the grey level of the nearest enclosing structure that is large
  enough;
- :func:`area_closing` fills every dark structure of fewer than
  ``area_threshold`` pixels likewise.

Images are 2-D arrays (rows, columns) or 3-D arrays (planes, rows, columns)
of uint8, uint16, int16, int32, uint32, float32 or float64, in any memory
layout. Signed integers are ordered as signed numbers; floating-point
values as numbers, -0.0 equal to +0.0 and the infinities ordinary values;
NaN is refused unless ``nan_order`` places it below or above every other
value. The result is a new array of the input's
dtype and shape and does not depend on the thread count. The filter runs
with the GIL released, so calls from several Python threads run at once.
)doc";

// The docstring of both functions; {name} and the other fields are filled in
// by FunctionDoc for each.
constexpr const char* kFunctionDoc = R"doc({name}(image, area_threshold=64, connectivity=1, *, threads=None, nan_order=None)
--

{title} of a 2-D or 3-D image.

Every {tone} structure of the image (a connected component of the pixels
at or {above} a grey level) of fewer than ``area_threshold`` pixels is
{removed}: its pixels take the grey level of the nearest enclosing {tone}
structure of at least ``area_threshold`` pixels. A structure of exactly
``area_threshold`` pixels is kept. {dual}The result is the same as
``skimage.morphology.{name}(image, area_threshold, connectivity)``.

Parameters
----------
image : ndarray of uint8, uint16, int16, int32, uint32, float32 or float64
    A 2-D image (rows, columns) or a 3-D volume (planes, rows, columns), in
    any memory layout (C or Fortran order, strided or reversed views,
    read-only or non-native byte order arrays). Signed integers are ordered
    as signed numbers; floating-point values as numbers, with -0.0 equal to
    +0.0 and the infinities as ordinary values. NaN is refused unless
    ``nan_order`` orders it.
area_threshold : float, optional
    The size in pixels a structure needs to be kept. At most 1 leaves the
    image unchanged. NaN is refused.
connectivity : int, optional
    The largest number of orthogonal steps from a pixel to a neighbour, 1
    to ``image.ndim``: in 2-D, 1 for 4 neighbours and 2 for 8; in 3-D, 1
    for 6, 2 for 18 and 3 for 26.
threads : int or None, keyword only, optional
    Worker threads, 1 to the library's largest count (128). None uses every
    CPU the process may run on (``len(os.sched_getaffinity(0))``). More
    threads than the image has planes (rows of a 2-D image) are lowered to
    that number. The result does not depend on it.
nan_order : {None, 'lowest', 'highest'}, keyword only, optional
    None refuses a NaN sample. 'lowest' makes every NaN (whatever its sign
    and payload) one level below every other value, -inf included;
    'highest' one level above every other value, +inf included. {nan_meaning}
    A pixel whose result is the NaN level keeps its own NaN, or takes the
    image's first NaN (in C order) bit for bit; where even the whole image
    has fewer than ``area_threshold`` pixels and NaN is the lowest level
    (the highest for a closing), every pixel is NaN. An image without NaN,
    or of an integer dtype, gives the result of None.

Returns
-------
ndarray
    A new C-ordered array of the input's dtype and shape. A pixel the
    filter leaves keeps its value bit for bit (-0.0 too); a new zero is
    +0.0.

Raises
------
ValueError
    An ndim other than 2 or 3, a dtype other than uint8, uint16, int16,
    int32, uint32, float32 and float64, a NaN sample without ``nan_order``
    (the message gives the index of the first in C order), a ``nan_order``
    other than None, 'lowest' and 'highest', a connectivity outside 1 to
    ``image.ndim``, a thread count outside 1 to 128, a NaN threshold, or an
    image of 2^31 pixels or more.
TypeError
    A threshold that is not a real number, or a connectivity or thread
    count that is not an integer.
MemoryError
    The filter's arrays could not be allocated.
RuntimeError
    A worker thread could not be started.

See Also
--------
{other}
skimage.morphology.{name}

Notes
-----
{notes}
Examples
--------
>>> import numpy as np
>>> import areaopen
{examples})doc";

// One placeholder of kFunctionDoc: the key without its braces, and its text for each of the two
// functions.
struct DocFields {
    const char* key;
    const char* opening;
    const char* closing;
};

// Each placeholder in kFunctionDoc needs a row, or it would show up literally in the help text.
// The braces in {None, 'lowest', 'highest'} match no key and stay. Line breaks and indentation in
// the values are those of the finished docstring.
constexpr DocFields kDocFields[] = {
    {"name", "area_opening", "area_closing"},
    {"title", "Area opening", "Area closing"},
    {"tone", "bright", "dark"},
    {"above", "above", "below"},
    {"removed", "removed", "filled"},
    {"dual", "", "It is the order-dual of\n:func:`area_opening`. "},
    {"nan_meaning",
     "With\n    'lowest' the opening never changes a NaN pixel; with 'highest' a NaN\n"
     "    region of fewer than ``area_threshold`` pixels takes the level of its\n    surroundings.",
     "With\n    'highest' the closing never changes a NaN pixel; with 'lowest' a NaN\n"
     "    region of fewer than ``area_threshold`` pixels takes the level of its\n    surroundings."},
    {"other", "area_closing", "area_opening"},
    {"notes",
     "Where even the whole image has fewer than ``area_threshold`` pixels, every\n"
     "pixel becomes the lowest value of the dtype (minus infinity for float32\n"
     "and float64). For the unsigned dtypes that is scikit-image's result too;\n"
     "for the signed and floating-point ones scikit-image gives 0 there. In\n"
     "every other case the results are the same. An empty image gives an empty\n"
     "copy.\n",
     "Where even the whole image has fewer than ``area_threshold`` pixels, every\n"
     "pixel becomes the largest value of the dtype (plus infinity for float32\n"
     "and float64). For the unsigned dtypes that is scikit-image's result too;\n"
     "for the signed ones scikit-image gives -1 there, and 1.0 for the\n"
     "floating-point ones. scikit-image closes a floating-point image through\n"
     "``1 - image``, which rounds wherever ``1 - x`` is not a value of the dtype\n"
     "(``1 - 1e-20`` is 1.0) and so may merge distinct values; this closing is\n"
     "the exact order-dual of the opening, and the two agree wherever ``1 - x``\n"
     "is exact (as for every x from 0.5 to 2). In every other case the results\n"
     "are the same. An empty image gives an empty copy.\n"},
    {"examples",
     ">>> image = np.array([[10, 10, 10, 10, 10],\n"
     "...                   [10, 50, 50, 10, 10],\n"
     "...                   [10, 50, 50, 10, 90],\n"
     "...                   [10, 10, 10, 10, 10]], dtype=np.uint8)\n"
     ">>> areaopen.area_opening(image, area_threshold=2)\n"
     "array([[10, 10, 10, 10, 10],\n"
     "       [10, 50, 50, 10, 10],\n"
     "       [10, 50, 50, 10, 10],\n"
     "       [10, 10, 10, 10, 10]], dtype=uint8)\n"
     ">>> areaopen.area_opening(image, area_threshold=5)\n"
     "array([[10, 10, 10, 10, 10],\n"
     "       [10, 10, 10, 10, 10],\n"
     "       [10, 10, 10, 10, 10],\n"
     "       [10, 10, 10, 10, 10]], dtype=uint8)\n"
     ">>> values = np.array([[0.5, 2.5, 0.5], [0.5, 0.5, 0.5], [-np.inf, 0.5, 3.0]])\n"
     ">>> areaopen.area_opening(values, 2)\n"
     "array([[ 0.5,  0.5,  0.5],\n"
     "       [ 0.5,  0.5,  0.5],\n"
     "       [-inf,  0.5,  0.5]])\n",
     ">>> image = np.array([[90, 90, 90, 90, 90],\n"
     "...                   [90, 40, 40, 90, 90],\n"
     "...                   [90, 40, 40, 90,  0],\n"
     "...                   [90, 90, 90, 90, 90]], dtype=np.uint8)\n"
     ">>> areaopen.area_closing(image, area_threshold=2)\n"
     "array([[90, 90, 90, 90, 90],\n"
     "       [90, 40, 40, 90, 90],\n"
     "       [90, 40, 40, 90, 90],\n"
     "       [90, 90, 90, 90, 90]], dtype=uint8)\n"
     ">>> values = np.array([[7, -5, 7], [7, 7, 7], [7, 7, 2**31 - 1]], dtype=np.int32)\n"
     ">>> areaopen.area_closing(values, 2)\n"
     "array([[         7,          7,          7],\n"
     "       [         7,          7,          7],\n"
     "       [         7,          7, 2147483647]], dtype=int32)\n"},
};

// kFunctionDoc with the fields of the opening or of the closing.
std::string FunctionDoc(bool closing)
{
    // A copy to edit, as the template serves both functions.
    std::string doc = kFunctionDoc;
    for (const DocFields& f : kDocFields) {
        const std::string key = std::string("{") + f.key + "}";
        const char* value = closing ? f.closing : f.opening;
        // Replaces every occurrence of one key and resumes after the inserted text, so a value is
        // not searched for its own key. With "{name}" at 0 and "area_opening" put in, the search
        // goes on at 12. An empty value, as "dual" has for the opening, resumes at the same
        // position, which now holds the text that followed the key.
        for (size_t at = doc.find(key); at != std::string::npos; at = doc.find(key, at + std::strlen(value)))
            doc.replace(at, key.size(), value);
    }
    return doc;
}

}  // namespace

// The name must equal that of the built extension module, because Python looks for the init
// function PyInit_areaopen.
PYBIND11_MODULE(areaopen, m)
{
    // The setting lasts as long as this object, so it must be alive when the functions are defined
    // below.
    py::options options;
    // Without this pybind11 would put its own signature line first. The docstrings open with one
    // of their own, followed by "--", the form from which CPython takes a builtin's text
    // signature, so help() and inspect show the real defaults.
    options.disable_function_signatures();
    m.doc() = kModuleDoc;
    // pybind11 keeps the pointers: the strings live as long as the process.
    static const std::string opening_doc = FunctionDoc(false);
    static const std::string closing_doc = FunctionDoc(true);
    m.attr("__version__") = AREAOPEN_PYTHON_VERSION;
    // The parameters are plain objects so that the checks and messages are Filter's, not
    // pybind11's overload error. The defaults 64 and 1 become Python objects here and pass through
    // the same checks as given values. Arguments after kw_only are accepted by name only.
    m.def(
        "area_opening",
        [](const py::object& image, const py::object& area_threshold, const py::object& connectivity,
           const py::object& threads, const py::object& nan_order) {
            return Filter(image, area_threshold, connectivity, threads, nan_order, false);
        },
        opening_doc.c_str(), py::arg("image"), py::arg("area_threshold") = 64, py::arg("connectivity") = 1, py::kw_only(),
        py::arg("threads") = py::none(), py::arg("nan_order") = py::none());
    // Must keep the same parameters and defaults as area_opening, since one docstring template
    // states them for both.
    m.def(
        "area_closing",
        [](const py::object& image, const py::object& area_threshold, const py::object& connectivity,
           const py::object& threads, const py::object& nan_order) {
            // The closing differs from the opening only in this flag, which Filter hands to the
            // library in the options.
            return Filter(image, area_threshold, connectivity, threads, nan_order, true);
        },
        closing_doc.c_str(), py::arg("image"), py::arg("area_threshold") = 64, py::arg("connectivity") = 1, py::kw_only(),
        py::arg("threads") = py::none(), py::arg("nan_order") = py::none());
}
