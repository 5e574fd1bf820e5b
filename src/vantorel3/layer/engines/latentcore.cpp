// The latent engine: a variational autoencoder as one Keras layer.  Its
// encoder and decoder are residual stacks; between them a diagonal Gaussian
// latent code, drawn by reparameterisation, whose Kullback-Leibler term is
// added as a layer loss and reported as the metric "kl_loss".  The module also
// holds the model side's dtype, which the transformers read when they load.
#include <vantorel/bridge.hpp>

#include "vantorel3/layer/_shared/engine_blocks.hpp"

#include <string>

namespace br = vantorel::bridge;
namespace py = pybind11;
namespace eng = vantorel3::layer::engine;

namespace {

struct Imports {
    py::handle tf, keras, utils, SkipStack, Generator, PHILOX, DEFAULT_TF_DTYPE, stateless_normal, uint64;
};
Imports im;  // set once by the module's init, kept for the life of the process
py::handle cls;  // the class, set once it is built and kept for the life of the process

// A residual stack built from a copy of the caller's keyword dictionary (the
// caller's own dictionary, often a config, stays as it was); its "name" entry,
// when there is one, names the stack, else `default_name`.
py::object make_stack(py::handle given, const std::string &default_name) {
    py::dict kwargs = given.is_none() ? py::dict() : py::reinterpret_steal<py::dict>(PyDict_Copy(given.ptr()));
    if (!kwargs) throw py::error_already_set();
    py::object name = kwargs.contains("name") ? kwargs.attr("pop")("name") : py::str(default_name);
    return im.SkipStack(py::arg("name") = name, **kwargs);
}

py::object new_generator(py::handle seed) {
    return im.Generator.attr("from_seed")(py::arg("seed") = seed, py::arg("alg") = im.PHILOX);
}

py::object init(const br::Args &a) {
    py::handle self = a[0], name = a[1], latent_dim = a[2], encoder_kwargs = a[3], decoder_kwargs = a[4],
               kwargs = a[5];
    br::super_attr(cls, self, "__init__")(py::arg("name") = name, **py::reinterpret_borrow<py::dict>(kwargs));
    self.attr("latent_dim") = latent_dim;
    const std::string own = py::str(name).cast<std::string>();
    py::object Dense = im.keras.attr("layers").attr("Dense");
    // The order of construction fixes which seed goes where: the encoder's
    // blocks, then the training-noise generator, then the decoder's blocks.
    self.attr("encoder") = make_stack(encoder_kwargs, own + "_SkipStackEncoder");
    self.attr("dense_mean") = Dense(latent_dim);
    self.attr("dense_log_var") = Dense(latent_dim);
    self.attr("random_generator") = new_generator(im.utils.attr("get_random_seed")());
    self.attr("decoder") = make_stack(decoder_kwargs, own + "_SkipStackDecoder");
    return py::none();
}

py::object call(const br::Args &a) {
    py::handle self = a[0], inputs = a[1];
    py::object x = self.attr("encoder")(inputs);
    py::object z_mean = self.attr("dense_mean")(x);
    py::object z_log_var = self.attr("dense_log_var")(x);
    // Noise in the mean's own dtype, which is the dtype the mean layer
    // computes in: under a mixed precision policy, or when the engine itself
    // is given another dtype, it is not the engine's variable dtype.
    py::object noise = self.attr("random_generator")
                           .attr("normal")(py::arg("shape") = im.tf.attr("shape")(z_mean),
                                           py::arg("dtype") = z_mean.attr("dtype"));
    py::object z = z_mean + im.tf.attr("exp")(py::float_(0.5) * z_log_var) * noise;
    py::object kl = self.attr("calculate_kl_loss")(z_mean, z_log_var);
    self.attr("add_loss")(kl);
    self.attr("add_metric")(kl, py::arg("name") = "kl_loss", py::arg("aggregation") = "mean");
    return self.attr("decoder")(z);
}

py::object build(const br::Args &a) {
    py::handle self = a[0], input_shape = a[1];
    py::object encoder = self.attr("encoder"), dense_mean = self.attr("dense_mean");
    encoder.attr("build")(py::arg("input_shape") = input_shape);
    py::object dense_shape = encoder.attr("compute_output_shape")(py::arg("input_shape") = input_shape);
    dense_mean.attr("build")(py::arg("input_shape") = dense_shape);
    self.attr("dense_log_var").attr("build")(py::arg("input_shape") = dense_shape);
    py::object latent_shape = dense_mean.attr("compute_output_shape")(py::arg("input_shape") = dense_shape);
    self.attr("decoder").attr("build")(py::arg("input_shape") = latent_shape);
    return py::none();
}

// The first standard-normal draw of a fresh Philox generator seeded with
// `seed`, made without the generator.  A generator keeps its state in a
// variable, and a variable's handle carries attributes that an eager tensor
// never releases: a generator made for every sample would keep memory for
// good.  The generator's state from an integer seed is the seed's three
// lowest 64-bit words, lowest first (of its two's complement when negative):
// a 128-bit counter, then the key; its first draw is the stateless Philox
// normal draw at that counter and key.
py::object seeded_normal(py::handle seed, py::handle shape, py::handle dtype) {
    py::object mask = py::reinterpret_steal<py::object>(PyLong_FromUnsignedLongLong(~0ULL));
    if (!mask) throw py::error_already_set();
    py::list words;
    for (int i = 0; i < 3; ++i) {
        py::object shifted = py::reinterpret_steal<py::object>(PyNumber_Rshift(seed.ptr(), py::int_(64 * i).ptr()));
        if (!shifted) throw py::error_already_set();
        py::object word = py::reinterpret_steal<py::object>(PyNumber_And(shifted.ptr(), mask.ptr()));
        if (!word) throw py::error_already_set();
        words.append(word);
    }
    py::object state = im.tf.attr("constant")(words, py::arg("dtype") = im.uint64);
    py::object counter = state[py::slice(0, 2, 1)], key = state[py::slice(2, 3, 1)];
    return im.stateless_normal(py::arg("shape") = shape, py::arg("key") = key, py::arg("counter") = counter,
                               py::arg("alg") = im.PHILOX.attr("value"), py::arg("dtype") = dtype);
}

py::object sample(const br::Args &a) {
    py::handle self = a[0], num_rows = a[1], seed = a[2];
    py::object chosen = seed.is_none() || py::int_(0).equal(seed) ? im.utils.attr("get_random_seed")()
                                                                   : py::reinterpret_borrow<py::object>(seed);
    py::object noise = seeded_normal(chosen, py::make_tuple(num_rows, self.attr("latent_dim")), im.DEFAULT_TF_DTYPE);
    return self.attr("decoder")(noise);
}

py::object calculate_kl_loss(const br::Args &a) {
    py::handle z_mean = a[0], z_log_var = a[1];
    py::object tf = py::reinterpret_borrow<py::object>(im.tf);
    py::object terms = z_log_var - tf.attr("square")(z_mean) - tf.attr("exp")(z_log_var) + py::int_(1);
    return py::float_(-0.5) * tf.attr("reduce_mean")(terms);
}

py::object get_config(const br::Args &a) {
    py::handle self = a[0];
    py::dict config = br::super_attr(cls, self, "get_config")();
    config["__class__"] = py::type::handle_of(self).attr("__name__");
    config["latent_dim"] = self.attr("latent_dim");
    config["encoder_kwargs"] = self.attr("encoder").attr("get_config")();
    config["decoder_kwargs"] = self.attr("decoder").attr("get_config")();
    return config;
}

py::object from_config(const br::Args &a) {
    py::handle klass = a[0], config = a[1];
    py::dict copy = py::reinterpret_steal<py::dict>(PyDict_New());
    if (!copy || PyDict_Update(copy.ptr(), config.ptr()) < 0) throw py::error_already_set();
    if (copy.contains("__class__")) PyDict_DelItemString(copy.ptr(), "__class__");
    return br::super_attr(cls, klass, "from_config")(copy);
}

}  // namespace

VANTOREL_MODULE(latentcore, m) {
    br::Module mod(m);
    py::module_ tf = py::module_::import("tensorflow");
    py::object keras = tf.attr("keras");
    py::module_ utils = py::module_::import("vantorel3.utils");
    py::object SkipStack = py::module_::import("vantorel3.layer.common.skipstack").attr("SkipStack");
    py::module_ typing = py::module_::import("typing");
    py::module_ builtins = py::module_::import("builtins");
    py::object random = tf.attr("random");
    m.attr("tf") = tf;
    m.attr("keras") = keras;
    m.attr("utils") = utils;
    m.attr("SkipStack") = SkipStack;
    m.attr("DEFAULT_TF_DTYPE") = tf.attr("float32");
    im = {eng::keep(tf),
          eng::keep(keras),
          eng::keep(utils),
          eng::keep(SkipStack),
          eng::keep(random.attr("Generator")),
          eng::keep(random.attr("Algorithm").attr("PHILOX")),
          eng::keep(m.attr("DEFAULT_TF_DTYPE")),
          eng::keep(tf.attr("raw_ops").attr("StatelessRandomNormalV2")),
          eng::keep(tf.attr("uint64"))};

    py::object Optional = typing.attr("Optional"), Dict = typing.attr("Dict"), Any = typing.attr("Any");
    py::object str_t = builtins.attr("str");
    br::ClassBuilder b(mod, "HighDimEngine", py::make_tuple(keras.attr("layers").attr("Layer")));
    b.doc("A variational autoencoder packaged as one Keras layer.\n"
          "\n"
          "The inputs are encoded by a residual stack, mapped to the mean and log-variance of a\n"
          "diagonal Gaussian latent code, sampled by reparameterisation and decoded by a second\n"
          "residual stack.  The Kullback-Leibler term of the latent code against the standard\n"
          "normal is added as a layer loss and reported as the metric \"kl_loss\".  `sample`\n"
          "decodes seeded standard-normal noise into rows of the same feature space.\n"
          "\n"
          "Args:\n"
          "    name: the layer's name; the stacks are named after it unless their keyword\n"
          "        dictionaries name them.\n"
          "    latent_dim: width of the latent code.\n"
          "    encoder_kwargs: keyword arguments of the encoder's SkipStack.\n"
          "    decoder_kwargs: keyword arguments of the decoder's SkipStack.");
    py::object kwargs_t = Optional[Dict[py::make_tuple(str_t, Any)]];
    b.method("__init__",
             {"self", br::arg("name").is(&PyUnicode_Type).def(py::str("HighDimEngine")),
              br::arg("latent_dim").is(&PyLong_Type).def(py::int_(32)),
              br::arg("encoder_kwargs").is_optional(&PyDict_Type).def_none().annotate(kwargs_t),
              br::arg("decoder_kwargs").is_optional(&PyDict_Type).def_none().annotate(kwargs_t), br::varkw()},
             init);
    b.method("call", {"self", "inputs", br::varargs(), br::varkw()}, call,
             "Encodes, draws the latent code, registers its Kullback-Leibler term and decodes.");
    b.method("build", {"self", "input_shape"}, build,
             "Builds the encoder, the mean and log-variance layers and the decoder, in order.", py::none());
    b.method("sample",
             {"self", br::arg("num_rows").is(&PyLong_Type), br::arg("seed").is_optional(&PyLong_Type).def_none()},
             sample,
             "Decodes `num_rows` rows of standard-normal noise drawn from a generator seeded with\n"
             "`seed`; a seed of None or 0 draws one from `vantorel3.utils.get_random_seed`.");
    b.staticmethod("calculate_kl_loss", {"z_mean", "z_log_var"}, calculate_kl_loss,
                   "-0.5 times the mean over all elements of z_log_var - z_mean**2 - exp(z_log_var) + 1.");
    b.method("get_config", {"self"}, get_config,
             "The layer's config with the class name, latent_dim and the configs of the two stacks.",
             Dict[py::make_tuple(str_t, Any)]);
    b.classmethod("from_config", {"cls", "config"}, from_config,
                  "A new engine from a config; the config itself is left unchanged.");
    cls = b.build().release();
}
