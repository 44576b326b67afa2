"""croniter as the oracle of next cron occurrences, for tests and benches.

Reads one JSON object from standard input:
  {"walks": [{"pattern": "0 9 * * *", "zone": "Europe/Berlin",
              "start": <epoch seconds>, "count": 1000,
              "afters": [<epoch seconds>, ...]}]}
and writes one JSON object:
  {"seconds": <time spent in the timed walks>,
   "walks": [{"walk": [...], "pointwise": [...]}]}
where "walk" is `count` successive get_next answers from "start" (the timed
part) and "pointwise" the first answer after each of "afters" (untimed).
A pattern croniter cannot answer gives null entries.
"""
import json
import sys
import time
from datetime import datetime
from zoneinfo import ZoneInfo

from croniter import croniter


def main():
    request = json.load(sys.stdin)
    spent = 0.0
    answers = []
    for w in request["walks"]:
        zone = ZoneInfo(w["zone"])
        start = datetime.fromtimestamp(w["start"], zone)
        walk = []
        t0 = time.perf_counter()
        try:
            it = croniter(w["pattern"], start)
            for _ in range(w["count"]):
                walk.append(int(it.get_next(float)))
        except Exception:  # croniter's own limits: the comparison skips these
            walk.extend([None] * (w["count"] - len(walk)))
        spent += time.perf_counter() - t0
        pointwise = []
        for after in w["afters"]:
            try:
                pointwise.append(int(croniter(w["pattern"], datetime.fromtimestamp(after, zone)).get_next(float)))
            except Exception:
                pointwise.append(None)
        answers.append({"walk": walk, "pointwise": pointwise})
    json.dump({"seconds": spent, "walks": answers}, sys.stdout)


main()
