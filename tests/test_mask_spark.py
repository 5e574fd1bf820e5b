"""The masks over Spark DataFrames: one user-defined function per masked column, nulls passed through."""
import datetime as dt
import random
import string

import pandas as pd
import pytest
from pyspark.sql import types as T

from vantorel3.mask import (
    BucketingMask,
    DateShiftMask,
    DeterministicEncryptionMask,
    FormatPreservingEncryptionMask,
    MaskCollection,
    RedactionMask,
    TimeExtractionMask,
)

FPE_KEY = "EF4359D8D580AA4F7F036D6F04FC6A94"
FPE_TWEAK = "D8E7920AFA330A73"
AES_KEY = "0123456789abcdef0123456789abcdef"


def random_texts(n, alphabet, seed=0):
    rng = random.Random(seed)
    return ["".join(rng.choice(alphabet) for _ in range(rng.randint(2, 28))) for _ in range(n)]


@pytest.fixture(scope="module")
def texts():
    return random_texts(100_000, string.ascii_letters + string.digits + string.punctuation + " ")


@pytest.mark.parametrize(
    "mask",
    [
        FormatPreservingEncryptionMask(columns=["s"], key=FPE_KEY, tweak=FPE_TWEAK),
        DeterministicEncryptionMask(columns=["s"], key=AES_KEY, tweak="sixteen byte twk"),
    ],
    ids=["ff3", "siv"],
)
def test_encryption_round_trip_on_spark(spark, texts, mask):
    schema = T.StructType([T.StructField("id", T.LongType()), T.StructField("s", T.StringType())])
    rows = [(i, t) for i, t in enumerate(texts)] + [(len(texts), None)]
    df = spark.createDataFrame(rows, schema).repartition(4)
    masked = mask.transform(df)
    assert masked.schema["s"].dataType == T.StringType()
    back = mask.inverse_transform(masked)
    got = dict(back.select("id", "s").collect())
    assert got == dict(rows)
    sample = dict(masked.select("id", "s").limit(50).collect())
    assert all(v is None or v != texts[k] for k, v in sample.items())


def test_transform_is_one_select_with_one_udf_per_masked_column(spark):
    df = spark.createDataFrame(
        [("abcdef", "ghijkl", 1), (None, "mn", 2)], "a string, b string, n int"
    )
    mask = RedactionMask(columns=["a", "b"], replacement_value="*", portion=0.5)
    masked = mask.transform(df)
    plan = masked._jdf.queryExecution().optimizedPlan().toString()
    assert plan.count("BatchEvalPython") == 1
    assert masked.columns == ["a", "b", "n"]
    assert [tuple(r) for r in masked.collect()] == [("***def", "***jkl", 1), (None, "*n", 2)]


def test_dates_and_numbers_on_spark(spark):
    df = spark.createDataFrame(
        [
            (dt.date(2024, 1, 1), dt.datetime(2024, 3, 5, 13, 45, 30), 7, 4.5, "x"),
            (None, None, 7, float("nan"), "y"),
            (dt.date(2023, 12, 31), dt.datetime(2023, 1, 1, 0, 0), 8, 150.0, "x"),
        ],
        "d date, t timestamp, e int, v double, k string",
    )
    shifted = DateShiftMask(columns=["d", "t"], maintain_diff=True, entity_col="e", seed=3).transform(df)
    assert shifted.schema["d"].dataType == T.DateType() and shifted.schema["t"].dataType == T.TimestampType()
    rows = shifted.collect()
    assert rows[1]["d"] is None and rows[1]["t"] is None
    assert (rows[0]["d"] - dt.date(2024, 1, 1)) == (rows[0]["t"] - dt.datetime(2024, 3, 5, 13, 45, 30))

    parts = TimeExtractionMask(columns=["t"], time_part="HOUR_OF_DAY").transform(df)
    assert parts.schema["t"].dataType == T.IntegerType()
    assert [r["t"] for r in parts.collect()] == [13, None, 0]

    buckets = BucketingMask(columns=["v"], bucket_size=10, lower_bound=0, upper_bound=100).transform(df)
    assert buckets.schema["v"].dataType == T.StringType()
    assert [r["v"] for r in buckets.collect()] == ["0:10", None, ">100"]


def test_collection_transforms_pandas_and_spark_alike(spark):
    config = [
        {"type": "RedactionMask", "columns": ["k"], "kwargs": {"replacement_value": "#"}},
        {"type": "BucketingMask", "columns": ["v"], "kwargs": {"bucket_size": 5, "lower_bound": 0, "upper_bound": 20}},
    ]
    pdf = pd.DataFrame({"k": ["abc", "de"], "v": [3, 12]})
    collection = MaskCollection.from_config(config)
    expected = collection.transform(pdf)
    got = collection.transform(spark.createDataFrame(pdf)).toPandas()
    assert got.to_dict("list") == expected.to_dict("list") == {"k": ["###", "##"], "v": ["0:5", "10:15"]}


NINE = [
    {"type": "FormatPreservingEncryptionMask", "columns": ["fpe"], "kwargs": {"key": FPE_KEY, "tweak": FPE_TWEAK}},
    {"type": "DeterministicEncryptionMask", "columns": ["det"], "kwargs": {"key": AES_KEY}},
    {"type": "FormatPreservingHashingMask", "columns": ["fph"], "kwargs": {"salt": "s" * 32}},
    {"type": "CryptographicHashingMask", "columns": ["hmac", "num"], "kwargs": {"seed": "k" * 32}},
    {"type": "BucketingMask", "columns": ["amount"], "kwargs": {"bucket_size": 0.5, "lower_bound": -1, "upper_bound": 3}},
    {"type": "DateShiftMask", "columns": ["day"], "kwargs": {"maintain_diff": True, "entity_col": "who", "seed": 4}},
    {"type": "TimeExtractionMask", "columns": ["stamp"], "kwargs": {"time_part": "WEEK_OF_YEAR"}},
    {"type": "RedactionMask", "columns": ["card"], "kwargs": {"replacement_value": "*", "portion": 0.75}},
    {"type": "ReplacementMask", "columns": ["mail"], "kwargs": {"pattern": "@.*", "replacement_value": "@example.org"}},
]


def test_nine_masks_give_the_same_values_on_spark_and_pandas(spark):
    pdf = pd.DataFrame(
        {
            "fpe": ["alpha beta", None, "gamma"],
            "det": ["gamma", "delta", None],
            "fph": ["epsilon", "zeta", "eta"],
            "hmac": ["eta", None, "theta"],
            "num": [1, 2, 3],
            "amount": [0.3, None, 2.75],
            "day": pd.to_datetime(["2024-01-10", "2024-01-20", None]),
            "who": ["ann", "bob", "ann"],
            "stamp": pd.to_datetime(["2024-02-29 10:00", None, "2023-12-31 23:59"]),
            "card": ["4111111111111111", None, "5500000000000004"],
            "mail": ["ann@host.net", "bob@corp.com", None],
        }
    )
    schema = (
        "fpe string, det string, fph string, hmac string, num long, amount double, day timestamp, who string, "
        "stamp timestamp, card string, mail string"
    )
    rows = [
        tuple(None if pd.isna(v) else v.to_pydatetime() if isinstance(v, pd.Timestamp) else v for v in row)
        for row in pdf.astype(object).itertuples(index=False)
    ]
    sdf = spark.createDataFrame(rows, schema)
    collection = MaskCollection.from_config(NINE)
    expected = collection.transform(pdf)
    got = collection.transform(sdf).toPandas()
    for name in pdf.columns:
        left = [None if pd.isna(v) else v for v in expected[name]]
        right = [None if pd.isna(v) else v for v in got[name]]
        assert left == right, name
    back = collection.inverse_transform(collection.transform(sdf)).toPandas()
    assert back["fpe"].tolist() == ["alpha beta", None, "gamma"]
    assert back["det"].tolist() == ["gamma", "delta", None]
