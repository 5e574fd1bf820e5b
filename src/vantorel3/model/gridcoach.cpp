// Distributed training of a Keras model as one Spark barrier stage.
//
// Not built yet: the deep table model imports `fit_model_on_spark` from here,
// and a distributed fit reports clearly that it is not available.
#include <vantorel/bridge.hpp>

namespace br = vantorel::bridge;
namespace py = pybind11;

VANTOREL_MODULE(gridcoach, m) {
    br::Module mod(m);
    mod.def("fit_model_on_spark",
            {"model", br::arg("frameport"), br::arg("encoderset"), br::arg("profileset"), br::arg("batch_size"),
             br::arg("epochs"), br::arg("steps_per_epoch"), br::arg("num_workers"), br::arg("callbacks").def_none(),
             br::arg("verbose").def(py::int_(0))},
            [](const br::Args &) -> py::object {
                PyErr_SetString(PyExc_NotImplementedError,
                                "Training on Spark is not available in this version of vantorel3: fit in memory "
                                "with one worker instead.");
                throw py::error_already_set();
            },
            "Trains `model` on `num_workers` Spark tasks and loads worker 0's weights into it.");
}
