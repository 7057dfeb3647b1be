"""Reads a metrics page in the Prometheus text format from standard input with the reference
parser and prints one sample per line, "name{label="value",...} value", labels sorted, values
as integers where they are whole. A page the parser refuses ends with a traceback and status 1."""
import sys

from prometheus_client.parser import text_string_to_metric_families


def main():
    lines = []
    for family in text_string_to_metric_families(sys.stdin.read()):
        for sample in family.samples:
            labels = ",".join(f'{k}="{v}"' for k, v in sorted(sample.labels.items()))
            value = sample.value
            shown = str(int(value)) if value == int(value) else repr(value)
            lines.append(f"{sample.name}{{{labels}}} {shown}")
    print("\n".join(sorted(lines)))


main()
