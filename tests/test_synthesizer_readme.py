"""The README's Python quick start runs as written."""
import pathlib
import re

import pandas as pd

README = pathlib.Path(__file__).resolve().parents[1] / "README.md"


def test_readme_quick_start_runs(capsys):
    text = README.read_text()
    section = text[text.index("## Quick start (Python)"):]
    code = re.search(r"```python\n(.*?)```", section, re.S).group(1)
    scope = {}
    exec(compile(code, str(README), "exec"), scope)
    synthetic, df = scope["synthetic"], scope["df"]
    assert isinstance(synthetic, pd.DataFrame) and len(synthetic) == 1000
    assert list(synthetic.columns) == list(df.columns)
    assert synthetic.dtypes.to_dict() == df.dtypes.to_dict()
    assert "gender" in capsys.readouterr().out
