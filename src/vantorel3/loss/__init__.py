"""The per-row training losses of the deep table model's output heads."""
from .quadraticloss import MeanSquaredError
from .raritymanylogloss import FrequencyWeightedCategoricalCrossEntropy
from .rarityduallogloss import FrequencyWeightedBinaryCrossEntropy

__all__ = [
    "FrequencyWeightedBinaryCrossEntropy",
    "FrequencyWeightedCategoricalCrossEntropy",
    "MeanSquaredError",
]
