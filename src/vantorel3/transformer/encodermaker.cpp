// TransformerFactory: the one place where meta kinds map to transformer
// classes.  It builds the transformers of one column, in one direction.
#include "vantorel3/transformer/_shared/encoding.hpp"

#include <string>

namespace br = vantorel::bridge;
namespace py = pybind11;

namespace {

// Classes from the transformer and meta modules, imported once when the module initialises.
struct Imports {
    py::object PassThroughTransformer, ConstantTransformer, BooleanTransformer, QuantileTransformer,
        DatetimeTransformer, CategoricalTransformer, MissingValueTransformer;
    py::object Meta, AffineMeta, DatetimeMeta, BooleanMeta, CategoricalMeta, MissingValueMeta, ConstantMeta;
};
// Stays null until module initialisation fills it; get_transformer dereferences it without a
// check.
Imports *I = nullptr;

py::object init(const br::Args &a) {
    py::handle self = a[0], quantile_distribution = a[1];
    // An ordinary attribute assignment, so the value stays exactly as passed to __init__.
    self.attr("quantile_distribution") = quantile_distribution;
    return py::none();
}

// An affine column of distinct integers at one constant spacing and without
// missing values passes through; any other takes its quantile transformer,
// and, with missing values, a missing-value transformer drawing from the
// quantile transformer's own output distribution.
py::list affine_transformers(py::handle self, py::handle meta, py::handle inverse) {
    py::list out;
    py::object intervals = meta.attr("intervals");
    // A missing (None) intervals or a count other than one leads to the quantile transformer, as
    // does any gapprofile.
    if (!intervals.is_none() && py::len(intervals) == 1 && meta.attr("gapprofile").is_none()) {
        out.append(I->PassThroughTransformer.attr("from_meta")(meta));
        return out;
    }
    // Only the quantile transformer receives the factory's quantile_distribution.
    py::object q = I->QuantileTransformer.attr("from_meta")(meta, inverse, self.attr("quantile_distribution"));
    out.append(q);
    if (!meta.attr("gapprofile").is_none()) {
        // The missing-value transformer comes after the quantile transformer and samples from that
        // transformer's distribution attribute.
        out.append(I->MissingValueTransformer.attr("from_meta")(
            meta, inverse, py::arg("sampling_distribution") = q.attr("distribution")));
    }
    return out;
}

// Tests meta classes in a fixed order, so a meta that is an instance of several of them takes the
// first match.
py::object get_transformer(const br::Args &a) {
    py::handle self = a[0], meta = a[1], inverse = a[2];
    auto one = [&](py::handle transformer_cls) {
        py::list out;
        out.append(transformer_cls.attr("from_meta")(meta, inverse));
        return out;
    };
    if (py::isinstance(meta, I->AffineMeta)) return affine_transformers(self, meta, inverse);
    if (py::isinstance(meta, I->DatetimeMeta)) return one(I->DatetimeTransformer);
    if (py::isinstance(meta, I->BooleanMeta)) {
        // Only a boolean column casts to its slots; the two values of any
        // other column are looked up as categories, in the same layout.
        bool boolean = encoding::tensor_dtype_of(meta).equal(encoding::tf().boolean);
        return one(boolean ? I->BooleanTransformer : I->CategoricalTransformer);
    }
    if (py::isinstance(meta, I->CategoricalMeta)) return one(I->CategoricalTransformer);
    // A column whose meta is only a missing-value meta is also encoded as categories.
    if (py::isinstance(meta, I->MissingValueMeta)) return one(I->CategoricalTransformer);
    if (py::isinstance(meta, I->ConstantMeta)) return one(I->ConstantTransformer);
    // Any other meta raises NotImplementedError with its type's name.
    PyErr_SetObject(PyExc_NotImplementedError,
                    (py::str("Unrecognized meta type ") + py::str(py::type::handle_of(meta).attr("__name__"))).ptr());
    throw py::error_already_set();
}

}  // namespace

VANTOREL_MODULE(encodermaker, m) {
    br::Module mod(m);
    I = new Imports;
    auto from = [&](const char *module, const char *name) {
        py::object value = py::module_::import(module).attr(name);
        // Each imported class is also set as an attribute of this module.
        m.attr(name) = value;
        return value;
    };
    I->PassThroughTransformer = from("vantorel3.transformer.transformers.identityencoder", "PassThroughTransformer");
    I->ConstantTransformer = from("vantorel3.transformer.transformers.fixedencoder", "ConstantTransformer");
    I->BooleanTransformer = from("vantorel3.transformer.transformers.flagencoder", "BooleanTransformer");
    I->QuantileTransformer = from("vantorel3.transformer.transformers.rankencoder", "QuantileTransformer");
    I->DatetimeTransformer = from("vantorel3.transformer.transformers.calendarencoder", "DatetimeTransformer");
    I->CategoricalTransformer = from("vantorel3.transformer.transformers.classencoder", "CategoricalTransformer");
    I->MissingValueTransformer = from("vantorel3.transformer.transformers.gapencoder", "MissingValueTransformer");
    I->Meta = from("vantorel3.meta.meta", "Meta");
    I->AffineMeta = from("vantorel3.meta.metas.numericprofile", "AffineMeta");
    I->DatetimeMeta = from("vantorel3.meta.metas.calendarprofile", "DatetimeMeta");
    I->BooleanMeta = from("vantorel3.meta.metas.flagprofile", "BooleanMeta");
    I->CategoricalMeta = from("vantorel3.meta.metas.labelprofile", "CategoricalMeta");
    I->MissingValueMeta = from("vantorel3.meta.metas.gapprofile", "MissingValueMeta");
    I->ConstantMeta = from("vantorel3.meta.metas.fixedprofile", "ConstantMeta");

    // Builds the class with an empty tuple of bases.
    br::ClassBuilder b(mod, "TransformerFactory", py::tuple());
    b.doc("Builds the transformers of one column from its meta, in one direction.");
    // quantile_distribution is declared as a str.
    b.method("__init__", {"self", br::arg("quantile_distribution").is(&PyUnicode_Type)}, init);
    b.method("get_transformer", {"self", "meta", "inverse"}, get_transformer,
             "The transformers of a column, in the order a collection applies them.");
    b.build();
}
