// SamplingModel: one categorical column (and its missing-value indicator)
// drawn from the frequencies recorded in its meta.
#include <vantorel/bridge.hpp>

#include "vantorel3/model/_shared/learner_support.hpp"

#include <string>

namespace br = vantorel::bridge;
namespace py = pybind11;
using vantorel::model::name_or;
using vantorel::bridge::truthy;

namespace {

// Handles filled by the module init.
struct Imports {
    py::object tf, CategoricalMeta, MetaCollection, Model, assert_config, fieldkind_to_tf_type_map;
};
Imports *imp = nullptr;

constexpr const char *kDefaultName = "SamplingModel";

// The draw of the categories and the draw of the indicator codes use separate
// streams of one seed, so a row's category and its missingness are independent.
constexpr long kCategoryStream = 0;
constexpr long kMissingStream = 1;

// Model.__init__ runs first, with the given name passed through name_or with kDefaultName. Then
// the profile set is checked: exactly one meta, and it must be categorical.
py::object init(const br::Args &a) {
    py::handle self = a[0], profileset = a[1], name = a[2];
    imp->Model.attr("__init__")(self, profileset, py::arg("name") = name_or(name, kDefaultName));
    py::list metas = profileset.attr("metas");
    if (py::len(metas) != 1)
        br::raise_value_error("SamplingModel can only be used with a single CategoricalMeta. Received " +
                              std::to_string(py::len(metas)) + " metas.");
    py::object meta = metas[0];
    self.attr("meta") = meta;
    if (!py::isinstance(meta, imp->CategoricalMeta))
        br::raise_value_error("SamplingModel can only be used with categorical meta. Received meta '" +
                              br::str(meta.attr("name")) + "' which is a " +
                              br::str(py::type::of(meta).attr("__name__")));
    // Both tensors stay None until fit, and _sample_categories_or_missing reads None as not yet
    // fitted.
    self.attr("tf_frequencies") = py::none();
    self.attr("tf_missing_value_frequencies") = py::none();
    return py::none();
}

py::object cols(const br::Args &a) {
    py::handle self = a[0];
    py::object meta = self.attr("meta");
    py::list out;
    out.append(meta.attr("name"));
    py::object missing = meta.attr("gapprofile");
    if (!missing.is_none()) out.append(missing.attr("name"));
    return out;
}

py::object fit(const br::Args &a) {
    py::handle self = a[0];
    py::object meta = self.attr("meta");
    py::object float32 = imp->tf.attr("float32");
    py::list rows;
    // The frequencies are wrapped in an outer list, giving a [1, k] tensor: the batch of one row
    // of class weights that tf.random.categorical expects.
    rows.append(meta.attr("frequencies"));
    py::object frequencies = imp->tf.attr("convert_to_tensor")(rows, py::arg("dtype") = float32);
    self.attr("tf_frequencies") = frequencies;
    py::object missing = meta.attr("gapprofile");
    // Without a gap profile, only the category tensor is built.
    if (missing.is_none()) return py::reinterpret_borrow<py::object>(self);
    // The indicator distribution is code 0 (present) with weight 1 - p, then each missing-value
    // frequency scaled by p. With p = 0.2 and frequencies [0.5, 0.5] it is [0.8, 0.1, 0.1].
    double p = missing.attr("proportion_missing").cast<double>();
    py::list shares;
    shares.append(py::float_(1.0 - p));
    for (py::handle f : missing.attr("frequencies")) shares.append(py::float_(f.cast<double>() * p));
    py::list missing_rows;
    missing_rows.append(shares);
    self.attr("tf_missing_value_frequencies") = imp->tf.attr("convert_to_tensor")(missing_rows, py::arg("dtype") = float32);
    return py::reinterpret_borrow<py::object>(self);
}

py::object fit_spark(const br::Args &a) {
    // Only epochs and steps_per_epoch are taken from the distributed arguments. Since fit reads no
    // data, the frame port, encoders and workers play no part.
    py::handle self = a[0], epochs = a[5], steps_per_epoch = a[6];
    self.attr("fit")(py::arg("data") = py::none(), py::arg("epochs") = epochs,
                     py::arg("steps_per_epoch") = steps_per_epoch);
    return py::reinterpret_borrow<py::object>(self);
}

// The dtype of the category indices: the index dtype of the column's
// categorical transformer, which reads them back into categories.  That is
// int64 for a column whose values are 64-bit integers (observed as a long
// integer or a date), as the deep model's sampling layer draws them, and
// int32 for any other column.
py::object index_dtype(py::handle meta) {
    py::object int64 = imp->tf.attr("int64");
    py::object mapped = imp->fieldkind_to_tf_type_map[meta.attr("observed_dtype")];
    return mapped.equal(int64) ? int64 : py::object(imp->tf.attr("int32"));
}

py::object sample_one(const br::Args &a) {
    py::handle self = a[0], num_rows = a[1], seed = a[2], missing_values = a[3];
    const bool missing = truthy(missing_values);
    py::object frequencies = self.attr(missing ? "tf_missing_value_frequencies" : "tf_frequencies");
    if (frequencies.is_none())
        br::raise_value_error(br::str(py::type::of(self).attr("__name__")) + " '" + br::str(self.attr("name")) +
                              "' has not been fitted. Please call `fit` or `fit_spark` before calling sample.");
    py::object meta = self.attr("meta");
    py::object random = imp->tf.attr("random");
    // log turns the frequencies into the logits tf.random.categorical takes; a zero frequency
    // gives -inf and is never drawn.
    py::object logits = imp->tf.attr("math").attr("log")(frequencies);
    // Missing-value codes are int32, as the indicator column's transformer reads them.
    py::object dtype = missing ? py::object(imp->tf.attr("int32")) : index_dtype(meta);
    py::object drawn;
    // With a seed the draw is stateless: the pair [seed, stream] alone fixes the result, so the
    // same seed gives the same rows.
    if (!seed.is_none()) {
        py::list pair;
        pair.append(seed);
        pair.append(py::int_(missing ? kMissingStream : kCategoryStream));
        drawn = random.attr("stateless_categorical")(logits, py::arg("num_samples") = num_rows,
                                                     py::arg("dtype") = dtype, py::arg("seed") = pair);
    } else {
        drawn = random.attr("categorical")(logits, py::arg("num_samples") = num_rows, py::arg("dtype") = dtype);
    }
    // Categorical draws are 0-based class indices. Adding 1 makes categories run from 1, while
    // indicator codes stay 0-based so that 0 means present.
    py::object shifted = drawn + py::int_(missing ? 0 : 1);
    // The draw has shape [1, num_rows]; the reshape flattens it to num_rows values.
    py::object shaped = imp->tf.attr("reshape")(shifted, py::arg("shape") = py::make_tuple(num_rows));
    py::dict out;
    out[missing ? meta.attr("gapprofile").attr("name") : meta.attr("name")] = shaped;
    return out;
}

// One seed drives both draws; only the stream number differs between them.
py::object sample(const br::Args &a) {
    py::handle self = a[0], num_rows = a[1], seed = a[2];
    py::dict out = self.attr("_sample_categories_or_missing")(py::arg("num_rows") = num_rows, py::arg("seed") = seed,
                                                             py::arg("missing_values") = false);
    if (!self.attr("meta").attr("gapprofile").is_none()) {
        py::dict codes = self.attr("_sample_categories_or_missing")(py::arg("num_rows") = num_rows,
                                                                   py::arg("seed") = seed, py::arg("missing_values") = true);
        out.attr("update")(codes);
    }
    return out;
}

// cls is the class captured when the class was built, so the super call resolves past
// SamplingModel even on subclasses. The config gains the runtime class name and the profile set's
// config on top of the base config.
py::object get_config(const br::Args &a, py::handle cls) {
    py::handle self = a[0];
    py::object config = br::super_attr(cls, self, "get_config")();
    py::dict tag;
    tag["__class__"] = py::type::of(self).attr("__name__");
    config.attr("update")(tag);
    py::dict metas;
    metas["profileset"] = self.attr("profileset").attr("get_config")();
    config.attr("update")(metas);
    return config;
}

// Checks that the config belongs to cls, rebuilds the profile set from its dict and creates the
// model with the stored name. The frequency tensors come back only through fit.
py::object from_config(const br::Args &a) {
    py::handle cls = a[0], config = a[1];
    imp->assert_config(config, cls);
    py::object profileset = imp->MetaCollection.attr("from_dict")(br::get_key(config, "profileset"));
    return py::reinterpret_borrow<py::object>(cls)(py::arg("profileset") = profileset,
                                                   py::arg("name") = br::get_key(config, "name"));
}

}  // namespace

VANTOREL_MODULE(drawlearner, m) {
    br::Module mod(m);
    py::module_ tf = py::module_::import("tensorflow");
    imp = new Imports{
        tf,
        py::module_::import("vantorel3.meta.metas.labelprofile").attr("CategoricalMeta"),
        py::module_::import("vantorel3.meta.profileset").attr("MetaCollection"),
        py::module_::import("vantorel3.model.model").attr("Model"),
        py::module_::import("vantorel3.utils.typehelpers").attr("assert_dict_is_config_for_class"),
        py::module_::import("vantorel3.fieldkind").attr("fieldkind_to_tf_type_map"),
    };
    m.attr("tf") = tf;
    m.attr("CategoricalMeta") = imp->CategoricalMeta;
    m.attr("MetaCollection") = imp->MetaCollection;
    m.attr("Model") = imp->Model;
    m.attr("assert_dict_is_config_for_class") = imp->assert_config;

    PyTypeObject *Int = &PyLong_Type;
    br::ClassBuilder b(mod, "SamplingModel", py::make_tuple(imp->Model));
    // The cell holding the built class, which get_config's super call reads.
    auto cls = b.cls_cell();
    b.doc("Draws one categorical column, and its missing-value indicator column, from the frequencies\n"
          "recorded in its meta.\n\n"
          "The column comes back as category indices from 1 to the number of categories, in the meta's\n"
          "category order (int64 for a column observed as a long integer or a date, int32 otherwise, the\n"
          "index dtype of the column's categorical transformer); the indicator as int32 missing-value\n"
          "codes (0 for a present value).");
    // name must be a str or None.
    b.method("__init__", {"self", "profileset", br::arg("name").is_optional(&PyUnicode_Type).def_none()}, init);
    b.property("cols", cols, nullptr, "The column, then its missing-value indicator column when it has one.");
    // Keeps the Model fit signature but only reads the meta.
    b.method("fit",
             {"self", "data", "epochs", "steps_per_epoch", br::arg("callbacks").def_none(),
              br::arg("verbose").def(py::int_(0))},
             fit, "Turns the meta's frequencies into the sampling distributions; reads no data.");
    b.method("fit_spark",
             {"self", "frameport", "encoderset", "profileset", "batch_size", "epochs", "steps_per_epoch",
              "num_workers", br::arg("callbacks").def_none(), br::arg("verbose").def(py::int_(0))},
             fit_spark, "Fits from the meta alone, in the calling process.");
    b.method("_sample_categories_or_missing",
             {"self", br::arg("num_rows").is(Int), br::arg("seed").is_optional(Int).def_none(),
              br::arg("missing_values").def(py::bool_(false))},
             sample_one);
    b.method("sample", {"self", br::arg("num_rows").is(Int), br::arg("seed").is_optional(Int).def_none()}, sample,
             "Draws num_rows category indices, and missing-value codes when the column has missing values.");
    b.method("get_config", {"self"}, [cls](const br::Args &a) { return get_config(a, *cls); });
    b.classmethod("from_config", {"cls", "config", br::arg("custom_objects").def_none()}, from_config,
                  "Rebuilds an unfitted model from a config dictionary.");
    b.build();
}
