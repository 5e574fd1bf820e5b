// MultiCategoricalSampling: draws one category index per row, 1 to n, from
// the probabilities of a boolean or categorical head, never the placeholder.
#include "vantorel3/layer/_shared/stage_support.hpp"

namespace br = vantorel::bridge;
namespace py = pybind11;
namespace stage = vantorel3::layer::stage;

namespace {

// `cls` is a shared cell that `cls_cell()` fills while the class is built. `construct` reads it
// only when it is called, to reach the finished class for the base-class initialiser.
struct Imports {
    py::object tf, SamplingLayer, fieldkind_to_tf_type_map;
    std::shared_ptr<py::object> cls;  // MultiCategoricalSampling
};
Imports *imports = nullptr;  // set once when the module loads, kept for the process

// Hands `sampling_name` and `dtype` to `stage::init_drawing` as a dictionary of base keywords,
// kept apart from the seed and from the caller's extra keywords in `kwargs`.
py::object construct(const br::Args &a) {
    py::handle self = a[0], sampling_name = a[1], dtype = a[2], seed = a[3], kwargs = a[4];
    stage::init_drawing(*imports->cls, self, seed,
                        py::dict(py::arg("sampling_name") = sampling_name, py::arg("dtype") = dtype), kwargs);
    return py::none();
}

py::object call(const br::Args &a) {
    py::handle self = a[0], inputs = a[1], seed = a[3];  // further arguments (a[2], a[4]) are ignored
    // Column 0, the placeholder, is left out of the draw.
    py::object categories = inputs[py::make_tuple(py::slice(py::none(), py::none(), py::none()),
                                                  py::slice(py::int_(1), py::none(), py::none()))];
    // The draw uses the layer's own dtype, so the `+ 1` and the squeezed result stay in int32 or
    // int64 as `from_meta` chose.
    py::object drawn = stage::draw_classes(categories, self.attr("dtype"), stage::stream_seed(self, seed));
    return imports->tf.attr("squeeze")(drawn + py::int_(1), py::arg("axis") = -1);
}

py::object from_meta(const br::Args &a) {
    py::handle cls = a[0], meta = a[1], seed = a[2];
    py::handle tf = imports->tf;
    // The meta's `observed_dtype` is looked up directly, so a dtype that has no entry in the map
    // fails here.
    py::object mapped = imports->fieldkind_to_tf_type_map[meta.attr("observed_dtype")];
    // Only a mapped `tf.int64` yields 64-bit indices. Every other mapped type, floats included,
    // yields `tf.int32`.
    py::object dtype = mapped.is(tf.attr("int64")) ? tf.attr("int64") : tf.attr("int32");
    return cls(py::arg("sampling_name") = meta.attr("name"), py::arg("dtype") = dtype, py::arg("seed") = seed);
}

}  // namespace

VANTOREL_MODULE(manyclassdraw, m) {
    br::Module mod(m);
    py::object tf = py::module_::import("tensorflow");
    imports = new Imports{tf, py::module_::import("vantorel3.layer.drawstages.drawstage").attr("SamplingLayer"),
                          py::module_::import("vantorel3.fieldkind").attr("fieldkind_to_tf_type_map"), nullptr};
    m.attr("tf") = tf;
    m.attr("SamplingLayer") = imports->SamplingLayer;
    m.attr("fieldkind_to_tf_type_map") = imports->fieldkind_to_tf_type_map;

    br::ClassBuilder b(mod, "MultiCategoricalSampling", py::make_tuple(imports->SamplingLayer));
    // The cell must be taken before `build()` so that `construct` can find the class when an
    // instance is made.
    imports->cls = b.cls_cell();
    b.doc("Sampling layer of a boolean or categorical feature: draws one category per row from columns\n"
          "1 to n of the head's probabilities (column 0, the placeholder, is never drawn) and returns\n"
          "its index, 1 to n, in the layer's integer dtype. A row without any probability on a category\n"
          "draws uniformly among the categories.\n"
          "\n"
          "Attributes:\n"
          "    seed: None, or the two integers of a stateless draw.");
    // `sampling_name` must be a `str`. `dtype` defaults to `tf.int32`, which matches what
    // `from_meta` picks for most columns.
    b.method("__init__",
             {"self", br::arg("sampling_name").is(&PyUnicode_Type), br::arg("dtype").def(tf.attr("int32")),
              stage::own_seed_param(), br::varkw()},
             construct);
    b.method("call", stage::draw_call_params(), call,
             "Draws one category index per row.  A `seed` given here draws from a stream derived from it\n"
             "and the feature name; otherwise the layer's own seed, or the global random state, is used.");
    b.classmethod("from_meta", {"cls", "meta", stage::own_seed_param()}, from_meta,
                  "Builds the layer of a column from its meta: 64-bit indices for a column observed as a\n"
                  "long integer or a date, 32-bit otherwise.");
    b.build();
}
