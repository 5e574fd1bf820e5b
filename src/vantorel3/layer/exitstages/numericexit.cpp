// ContinuousOutput: the head of a continuous feature, one linear unit with a
// squared-error loss.
#include "vantorel3/layer/_shared/stage_support.hpp"

namespace br = vantorel::bridge;
namespace py = pybind11;

namespace {

struct Imports {
    py::object tf, OutputLayer, Dense, MeanSquaredError;
    std::shared_ptr<py::object> cls;  // ContinuousOutput
};
Imports *imports = nullptr;  // set once when the module loads, kept for the process

py::object construct(const br::Args &a) {
    py::handle self = a[0], output_name = a[1], missing_value_col = a[2];
    py::dict kwargs = py::reinterpret_borrow<py::dict>(a[3]);
    br::super_attr(*imports->cls, self, "__init__")(py::arg("output_name") = output_name,
                                                   py::arg("missing_value_col") = missing_value_col, **kwargs);
    self.attr("exitstage") = imports->Dense(1, py::arg("name") = py::str(output_name) + py::str("_OutputLayer"),
                                            py::arg("activation") = "linear");
    return py::none();
}

py::object call(const br::Args &a) { return a[0].attr("exitstage")(a[1]); }

py::object loss(const br::Args &) {
    return imports->MeanSquaredError(
        py::arg("reduction") = imports->tf.attr("keras").attr("losses").attr("Reduction").attr("NONE"),
        py::arg("multiplier") = 5.0);
}

py::object from_meta(const br::Args &a) {
    py::handle cls = a[0], meta = a[1];
    py::object gap = meta.attr("gapprofile");
    return cls(py::arg("output_name") = meta.attr("name"),
               py::arg("missing_value_col") = gap.is_none() ? py::object(py::none()) : py::object(gap.attr("name")));
}

}  // namespace

VANTOREL_MODULE(numericexit, m) {
    br::Module mod(m);
    py::object tf = py::module_::import("tensorflow");
    imports = new Imports{tf, py::module_::import("vantorel3.layer.exitstages.exitstage").attr("OutputLayer"),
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
    b.method("call", {"self", "inputs", br::varargs(), br::varkw()}, call,
             "One linear unit on `inputs`: shape (rows, 1). Further arguments are ignored.");
    b.property("loss", loss, nullptr, "A new per-row mean squared error, multiplied by 5.0.");
    b.classmethod("from_meta", {"cls", "meta"}, from_meta,
                  "Builds the head named after the meta, with its missing-value indicator's name.");
    b.build();
}
