// ContinuousOutput: the head of a continuous feature, one linear unit with a
// squared-error loss.
#include "vantorel3/layer/_shared/stage_support.hpp"

namespace br = vantorel::bridge;
namespace py = pybind11;
namespace stage = vantorel3::layer::stage;

namespace {

// The MeanSquaredError here is the scaled loss from quadraticloss, which accepts `multiplier`, not
// the Keras class itself.
struct Imports {
    py::object OutputLayer, Dense, MeanSquaredError;
    std::shared_ptr<py::object> cls;  // ContinuousOutput
};
Imports *imports = nullptr;  // set once when the module loads, kept for the process

// Passes no frequencies: one linear unit, whose output is the raw predicted value.
py::object construct(const br::Args &a) {
    py::handle self = a[0], output_name = a[1], missing_value_col = a[2], kwargs = a[3];
    stage::init_head(*imports->cls, self, output_name, missing_value_col, kwargs, imports->Dense, py::int_(1),
                     "linear");
    return py::none();
}

// Depends on no head state, so every head gets an identical new loss: per-row reduction, scaled by
// 5.0.
py::object loss(const br::Args &) {
    return imports->MeanSquaredError(py::arg("reduction") = stage::per_row(), py::arg("multiplier") = 5.0);
}

// Takes only the name and the indicator column; a continuous head needs no class frequencies.
py::object from_meta(const br::Args &a) {
    py::handle cls = a[0], meta = a[1];
    return cls(py::arg("output_name") = meta.attr("name"), py::arg("missing_value_col") = stage::indicator_name(meta));
}

}  // namespace

VANTOREL_MODULE(numericexit, m) {
    br::Module mod(m);
    py::object tf = py::module_::import("tensorflow");
    imports = new Imports{py::module_::import("vantorel3.layer.exitstages.exitstage").attr("OutputLayer"),
                          tf.attr("keras").attr("layers").attr("Dense"),
                          py::module_::import("vantorel3.loss.quadraticloss").attr("MeanSquaredError"), nullptr};
    m.attr("tf") = tf;
    m.attr("OutputLayer") = imports->OutputLayer;
    m.attr("MeanSquaredError") = imports->MeanSquaredError;

    br::ClassBuilder b(mod, "ContinuousOutput", py::make_tuple(imports->OutputLayer));
    imports->cls = b.cls_cell();
    b.doc("Output layer for continuous data. Applies a linear activation to the output.");
    b.method("__init__",
             {"self", br::arg("output_name").is(&PyUnicode_Type),
              br::arg("missing_value_col").is_optional(&PyUnicode_Type), br::varkw()},
             construct);
    // Uses the plain `call_head` rather than `call_probability_head`, since no squashing function
    // is applied.
    b.method("call", {"self", "inputs", br::varargs(), br::varkw()}, stage::call_head,
             "One linear unit on `inputs`: shape (rows, 1). Further arguments are ignored.");
    b.property("loss", loss, nullptr, "A new per-row mean squared error, multiplied by 5.0.");
    b.classmethod("from_meta", {"cls", "meta"}, from_meta,
                  "Builds the head named after the meta, with its missing-value indicator's name.");
    b.build();
}
