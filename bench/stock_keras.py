"""Pieces of the stock-Keras networks that the engine and model benches time beside ours."""
import tensorflow as tf

keras = tf.keras


class StockSampling(keras.layers.Layer):
    """z = mean + exp(log_var / 2) * noise, with the Kullback-Leibler term as loss and metric."""

    def __init__(self, **kwargs):
        super().__init__(**kwargs)
        self.generator = tf.random.Generator.from_seed(1, alg=tf.random.Algorithm.PHILOX)

    def call(self, inputs):
        z_mean, z_log_var = inputs
        noise = self.generator.normal(tf.shape(z_mean), dtype=self.dtype)
        kl = -0.5 * tf.reduce_mean(z_log_var - tf.square(z_mean) - tf.exp(z_log_var) + 1)
        self.add_loss(kl)
        self.add_metric(kl, name="kl_loss", aggregation="mean")
        return z_mean + tf.exp(0.5 * z_log_var) * noise
