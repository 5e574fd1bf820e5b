"""Mask settings that the `synthesize` command refuses when it reads the configuration file,
before Spark starts: secrets that YAML reads as numbers, and settings that every masked value
would fail on."""
import json
import os
import subprocess
import sys
from pathlib import Path

# The installed command, as the set-up makes it beside the interpreter.
SYNTHESIZE = Path(sys.executable).with_name("synthesize")

# Runs the command script once per argument list, all in one process; prints one line per run:
# exit status, standard error and whether a Spark JVM was started so far.  Training is replaced
# by an exit, so that a configuration that gets through ends quickly.
RUNS = """
import contextlib, io, json, runpy, sys
from pyspark import SparkContext
from vantorel3 import api

def no_training(df, config):
    raise SystemExit("training started")

api.train = no_training
script, runs = sys.argv[1], json.loads(sys.argv[2])
for argv in runs:
    sys.argv = [script, *argv]
    err, status = io.StringIO(), 0
    with contextlib.redirect_stderr(err):
        try:
            runpy.run_path(script, run_name="__main__")
        except SystemExit as done:
            status = done.code
    result = {"status": status, "err": err.getvalue(), "spark": SparkContext._gateway is not None}
    print("RESULT " + json.dumps(result), flush=True)
"""

HEX_SEED = "0x1f2e3d4c5b6a79881f2e3d4c5b6a79881f2e3d4c5b6a79881f2e3d4c5b6a7988"
AES_KEY = "0123456789abcdef0123456789abcdef"
FPE_KEY, FPE_TWEAK = "EF4359D8D580AA4F7F036D6F04FC6A94", "D8E7920AFA330A73"

# A mask entry as a user writes it, what the error line says after "mask entry 0", and the
# secrets (as written, and as the number YAML makes of them) that the line must not show.
CASES = [
    (f"{{type: CryptographicHashingMask, columns: [name], kwargs: {{seed: {HEX_SEED}}}}}",
     " (CryptographicHashingMask): seed: must be text, got int; write it in quotes",
     [HEX_SEED[2:], str(int(HEX_SEED, 16))]),
    ("{type: DeterministicEncryptionMask, columns: [name], kwargs: {key: 01234567012345670123456701234567}}",
     " (DeterministicEncryptionMask): key: must be text, got int; write it in quotes",
     ["1234567012345670123456701234567", str(0o1234567012345670123456701234567)]),
    (f"{{type: FormatPreservingEncryptionMask, columns: [code], kwargs: {{key: {FPE_KEY}, tweak: 1234567812345678}}}}",
     " (FormatPreservingEncryptionMask): tweak: must be text, got int; write it in quotes",
     [FPE_KEY, "1234567812345678"]),
    ("{type: CryptographicHashingMask, columns: [name], kwargs: {seed: null}}",
     " (CryptographicHashingMask): seed: must be text, got null", []),
    (f"{{type: DeterministicEncryptionMask, columns: [name], kwargs: {{key: '{AES_KEY[:31]}'}}}}",
     " (DeterministicEncryptionMask): key: must be 32, 48 or 64 bytes in UTF-8", [AES_KEY[:31]]),
    (f"{{type: FormatPreservingEncryptionMask, columns: [code], kwargs: {{key: 'not hex at all!!', tweak: {FPE_TWEAK}}}}}",
     " (FormatPreservingEncryptionMask): key: must be hexadecimal text of 32, 48 or 64 digits",
     ["not hex at all", FPE_TWEAK]),
    (f"{{type: FormatPreservingEncryptionMask, columns: [code], kwargs: {{key: {FPE_KEY}, tweak: {FPE_TWEAK[:10]}}}}}",
     " (FormatPreservingEncryptionMask): tweak: must be hexadecimal text of 14 or 16 digits",
     [FPE_KEY, FPE_TWEAK[:10]]),
    (f"{{type: FormatPreservingEncryptionMask, columns: [code], kwargs: {{key: {FPE_KEY}, tweak: {FPE_TWEAK}, "
     "min_length: 30}}",
     " (FormatPreservingEncryptionMask): min_length: must be at most 28", [FPE_KEY, FPE_TWEAK]),
    ("{type: Mask, columns: [name]}", ": Mask is not a mask type (the mask types are BucketingMask, ", []),
    ("{type: BucketingMask, columns: [amount], kwargs: {bucket_config: []}}",
     " (BucketingMask): bucket_config: must hold at least one bucket", []),
    ("{type: DateShiftMask, columns: [day], kwargs: {maintain_diff: true, entity_col: ''}}",
     " (DateShiftMask): entity_col: must name the column of the entities", []),
    (r"{type: ReplacementMask, columns: [name], kwargs: {pattern: 'x', replacement_value: 'a\'}}",
     " (ReplacementMask): replacement_value: is no valid replacement for the pattern", []),
]


def test_mask_settings_are_refused_in_one_line_when_the_file_is_read(tmp_path):
    (tmp_path / "data.csv").write_text("name,code,amount,day\nann,AB12,10,2024-01-02\nbob,CD34,20,2024-02-03\n")
    for i, (entry, _, _) in enumerate(CASES):
        (tmp_path / f"c{i}.yaml").write_text(f"train:\n  masks:\n    - {entry}\n", encoding="utf-8")
    done = subprocess.run(
        [sys.executable, "-c", RUNS, str(SYNTHESIZE),
         json.dumps([["data.csv", "-c", f"c{i}.yaml", "-o", "out"] for i in range(len(CASES))])],
        cwd=tmp_path, capture_output=True, text=True, timeout=300, env={**os.environ, "TF_CPP_MIN_LOG_LEVEL": "3"},
    )
    assert done.returncode == 0, done.stderr[-3000:]
    results = [json.loads(line[len("RESULT "):]) for line in done.stdout.splitlines() if line.startswith("RESULT ")]
    assert len(results) == len(CASES)
    for i, ((entry, expected, secrets), result) in enumerate(zip(CASES, results)):
        err = result["err"]
        assert result["status"] == 2 and not result["spark"], (entry, result)
        assert err.count("\n") == 1 and err.endswith("\n"), (entry, err)
        prefix = f"synthesize: error: The configuration file c{i}.yaml is not a valid configuration: train.masks: "
        assert err.startswith(prefix + "mask entry 0" + expected), (entry, err)
        assert not [secret for secret in secrets if secret in err], (entry, err)
    assert not (tmp_path / "out").exists()
