"""Bench of the Spark data interface on a 1,000,000-row, ten-column table.

(a) `MetaCollection.from_frameport` on a new `SparkDataInterface` (its
    construction included) beside the same statistics written directly as
    Spark aggregations, one job per statistic kind;
(b) rows per second of one pass of `get_tf_dataset` at batch size 1024 on the
    driver.

Both run in `local[2]` and with all cores, each in a process of its own.  The
table is written once to a Parquet file, so every job reads a file as a real
table would be read.  Medians of a few runs measured in one process; the
machine is shared, so compare the ratio more than the seconds.

    PYTHONPATH=src .venv/bin/python bench/spark_frameport_bench.py [--rows N] [--runs K]
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

from release_build import require_release_build  # noqa: E402

ROWS = 1_000_000


def session(master):
    from pyspark.sql import SparkSession

    os.environ.setdefault("PYSPARK_PYTHON", sys.executable)
    spark = (
        SparkSession.builder.master(master)
        .appName("spark-frameport-bench")
        .config("spark.ui.enabled", "false")
        .config("spark.ui.showConsoleProgress", "false")
        .config("spark.sql.session.timeZone", "UTC")
        .config("spark.driver.memory", "4g")
        .getOrCreate()
    )
    spark.sparkContext.setLogLevel("ERROR")
    return spark


def write_table(spark, path, rows):
    from pyspark.sql import functions as F

    frame = spark.range(rows).select(
        F.col("id").alias("seq"),
        (F.rand(1) * 100).alias("amount"),
        F.when(F.rand(2) < 0.1, F.lit(float("nan"))).otherwise(F.rand(3)).alias("ratio"),
        (F.rand(4) * 1000).cast("int").alias("score"),
        F.when(F.rand(5) < 0.1, None).otherwise((F.rand(6) * 5).cast("int")).alias("grade"),
        F.when(F.rand(7) < 0.1, None)
        .otherwise(F.concat(F.lit("city "), (F.rand(8) * 20).cast("int").cast("string")))
        .alias("city"),
        F.when(F.rand(13) < 0.1, None).otherwise(F.rand(9) < 0.5).alias("member"),
        F.timestamp_seconds((F.rand(10) * 1e9).cast("long")).alias("seen"),
        F.date_add(F.lit("2000-01-01").cast("date"), (F.rand(11) * 3000).cast("int")).alias("joined"),
        (F.rand(12) * 10).alias("weight"),
    )
    frame.write.mode("overwrite").parquet(path)


def direct_statistics(df):
    """The statistics the meta collection needs, as plain Spark aggregations."""
    from pyspark.sql import Window
    from pyspark.sql import functions as F

    types = dict(df.dtypes)
    df.count()
    missing = []
    for c, t in types.items():
        missing.append(F.count(F.when(F.col(c).isNull(), 1)))
        if t in ("float", "double"):
            missing.append(F.count(F.when(F.isnan(c), 1)))
    df.select(missing).collect()
    df.select([F.count_distinct(c) for c in ("seq", "score", "grade", "joined")] + [F.min("seq")]).collect()
    numeric = df.select(
        "seq", "amount", "ratio", "score", F.col("seen").cast("double").alias("seen"),
        (F.unix_date("joined").cast("long") * 86400).alias("joined"), "weight",
    )
    numeric.approxQuantile(numeric.columns, [i / 100 for i in range(1, 101)], 0.001)

    def slots(k, s=None, l=None, b=None):
        return F.struct(
            F.lit(k).alias("k"),
            (s if s is not None else F.lit(None)).cast("string").alias("s"),
            (l if l is not None else F.lit(None)).cast("long").alias("l"),
            (b if b is not None else F.lit(None)).cast("boolean").alias("b"),
        )

    categories = [slots(0, s=F.col("city")), slots(1, l=F.col("grade")), slots(2, b=F.col("member"))]
    df.select(F.explode(F.array(*categories)).alias("x")).select("x.*").groupBy("k", "s", "l", "b").count().collect()
    order = Window.orderBy("seq")
    diffs = df.select((F.col("seq") - F.lag("seq").over(order)).alias("d")).where(F.col("d").isNotNull())
    diffs.distinct().collect()
    parts = []
    for k, (c, f) in enumerate([
        ("seen", F.hour), ("seen", F.dayofweek), ("seen", F.dayofmonth), ("seen", F.month), ("seen", F.year),
        ("joined", F.dayofweek), ("joined", F.dayofmonth), ("joined", F.month), ("joined", F.year),
    ]):
        parts.append(F.struct(F.lit(k).alias("k"), f(c).alias("v")))
    df.select(F.explode(F.array(*parts)).alias("x")).groupBy("x").count().collect()


def run(master, path, rows, runs):
    spark = session(master)
    import tensorflow as tf  # noqa: F401  (imported before timing)

    from vantorel3.frameport import SparkDataInterface
    from vantorel3.meta import MetaCollection

    if not os.path.exists(os.path.join(path, "_SUCCESS")):
        write_table(spark, path, rows)
    df = spark.read.parquet(path)
    direct_statistics(df)  # warm-up: JIT, file listing caches
    MetaCollection.from_frameport(SparkDataInterface(df))
    ours, direct, speeds = [], [], []
    metas = None
    for _ in range(runs):
        t = time.perf_counter()
        direct_statistics(df)
        direct.append(time.perf_counter() - t)
        t = time.perf_counter()
        frameport = SparkDataInterface(df)
        metas = MetaCollection.from_frameport(frameport)
        ours.append(time.perf_counter() - t)
    sum(1 for _ in frameport.get_tf_dataset(metas, 1024))  # warm-up pass
    for _ in range(runs):
        dataset = frameport.get_tf_dataset(metas, 1024)
        t = time.perf_counter()
        batches = sum(1 for _ in dataset)
        speeds.append(batches * 1024 / (time.perf_counter() - t))
    result = {
        "master": master,
        "cores": spark.sparkContext.defaultParallelism,
        "from_frameport_s": statistics.median(ours),
        "direct_s": statistics.median(direct),
        "ratio": statistics.median(o / d for o, d in zip(ours, direct)),
        "rows_per_s": statistics.median(speeds),
    }
    spark.stop()
    return result


def main():
    require_release_build()
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rows", type=int, default=ROWS)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--master", help="run one master in this process and print its figures as JSON")
    parser.add_argument("--path", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.master:
        print(json.dumps(run(args.master, args.path, args.rows, args.runs)))
        return
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "table.parquet")
        for master in ("local[2]", "local[*]"):
            out = subprocess.run(
                [sys.executable, __file__, "--master", master, "--path", path, "--rows", str(args.rows),
                 "--runs", str(args.runs)],
                check=True, capture_output=True, text=True,
            ).stdout.strip().splitlines()[-1]
            r = json.loads(out)
            print(
                f"{r['master']:>9} ({r['cores']} cores): from_frameport {r['from_frameport_s']:.2f} s, "
                f"direct aggregations {r['direct_s']:.2f} s, ratio {r['ratio']:.2f} (goal <= 1.5); "
                f"get_tf_dataset {r['rows_per_s']:,.0f} rows/s (goal >= 200,000)"
            )


if __name__ == "__main__":
    main()
