#!/usr/bin/python3
"""Writes the JSON documents of the parse, emit and memory benchmarks, and the
texts of the charset conversion benchmark, with a fixed seed.

    gen_json_bench.py OUTDIR [MEMORY_MB]

The three common public benchmark documents are not packaged on Debian, so
documents of the same three shapes are generated instead:

  tweets.json     a search result of about 630 KB: statuses with nested user
                  objects, entity arrays, many short strings, unicode text
                  both as raw UTF-8 and as \\u escapes, indented by 2 spaces
  geo.json        about 2.2 MB of a coordinate-heavy feature collection:
                  polygons as arrays of [longitude, latitude] pairs of long
                  decimal numbers, compact
  catalog.json    about 1.7 MB of a catalogue: maps of ids to names, many
                  small objects with integer ids, nulls and short arrays,
                  indented by 4 spaces
  memory.json     MEMORY_MB (default 50) megabytes of the three shapes in
                  turn, one top object, for the peak-memory comparison

  text_utf8.txt   about 4 MB of mixed text (mostly ASCII markup, some
                  Japanese and accented Latin) for UTF-8 to UTF-16LE
  text_sjis.txt   about 4 MB of Japanese text with ASCII markup in Shift_JIS
                  (windows-932) for Shift_JIS to UTF-8
  text_1252.txt   about 4 MB of French and German prose in windows-1252 for
                  windows-1252 to UTF-8

Prints "ok" at the end.
"""

import json
import os
import random
import sys

RNG = random.Random(20240917)

JA = ("これは日本語のテキストです。今日はとても良い天気ですね！東京都渋谷区の新しいカフェに"
      "行きました。コーヒーがおいしかったです。明日も頑張りましょう。ありがとうございます。")
LATIN = ("Voilà l'été à Zürich: café, crème brûlée, naïve façade, Größe, Straße, "
         "über, déjà vu, Ærøskøbing, señor, piñata, œuvre, «guillemets» — fin.")
WORDS = ("the quick brown fox jumps over lazy dog data stream server client json http "
         "request response cache token user account image video link follow share").split()
EMOJI = "😀🎉👍🍣🌸"


def esc_ascii(s):
    """The JSON form of s with every non-ASCII character as \\u escapes."""
    return json.dumps(s, ensure_ascii=True)


def esc_utf8(s):
    return json.dumps(s, ensure_ascii=False)


def words(n):
    return " ".join(RNG.choice(WORDS) for _ in range(n))


def ja_text(n):
    start = RNG.randrange(len(JA) - n) if n < len(JA) else 0
    return JA[start:start + n]


# ---- a minimal writer that keeps the choice of escapes per string ----

class Raw(str):
    """A string already in JSON form."""


def dump(v, indent, level, out):
    pad = " " * (indent * (level + 1)) if indent else ""
    end_pad = " " * (indent * level) if indent else ""
    nl = "\n" if indent else ""
    sep = ": " if indent else ":"
    if isinstance(v, Raw):
        out.append(v)
    elif isinstance(v, str):
        out.append(esc_utf8(v))
    elif v is None:
        out.append("null")
    elif v is True:
        out.append("true")
    elif v is False:
        out.append("false")
    elif isinstance(v, (int, float)):
        out.append(repr(v))
    elif isinstance(v, dict):
        if not v:
            out.append("{}")
            return
        out.append("{" + nl)
        items = list(v.items())
        for i, (k, x) in enumerate(items):
            out.append(pad + esc_utf8(k) + sep)
            dump(x, indent, level + 1, out)
            out.append(("," if i + 1 < len(items) else "") + nl)
        out.append(end_pad + "}")
    elif isinstance(v, list):
        if not v:
            out.append("[]")
            return
        out.append("[" + nl)
        for i, x in enumerate(v):
            out.append(pad)
            dump(x, indent, level + 1, out)
            out.append(("," if i + 1 < len(v) else "") + nl)
        out.append(end_pad + "]")


def to_text(v, indent):
    out = []
    dump(v, indent, 0, out)
    return "".join(out)


# ---- shapes ----

def tweet(i):
    uid = RNG.randrange(10**8, 10**10)
    japanese = RNG.random() < 0.6
    text = ja_text(RNG.randrange(20, 60)) if japanese else words(RNG.randrange(6, 20))
    if RNG.random() < 0.3:
        text += " " + EMOJI[RNG.randrange(len(EMOJI))]
    # Half of the unicode texts are written as \u escapes.
    jt = Raw(esc_ascii(text)) if RNG.random() < 0.5 else text
    user = {
        "id": uid, "id_str": str(uid), "name": ja_text(6) if japanese else words(2),
        "screen_name": "user_%d" % RNG.randrange(100000),
        "location": ja_text(4) if japanese else "",
        "description": Raw(esc_ascii(ja_text(30))) if japanese else words(12),
        "url": None if RNG.random() < 0.5 else "http://t.co/%07d" % RNG.randrange(10**7),
        "entities": {"description": {"urls": []}},
        "protected": False, "followers_count": RNG.randrange(10000),
        "friends_count": RNG.randrange(5000), "listed_count": RNG.randrange(50),
        "created_at": "Sun Aug 31 00:%02d:%02d +0000 2014" % (i % 60, RNG.randrange(60)),
        "favourites_count": RNG.randrange(3000), "utc_offset": None, "time_zone": None,
        "geo_enabled": RNG.random() < 0.2, "verified": False,
        "statuses_count": RNG.randrange(20000), "lang": "ja" if japanese else "en",
        "contributors_enabled": False, "is_translator": False,
        "profile_background_color": "C0DEED",
        "profile_background_image_url": "http://abs.twimg.com/images/themes/theme1/bg.png",
        "profile_image_url": "http://pbs.twimg.com/profile_images/%d/a_normal.jpeg" % uid,
        "profile_link_color": "0084B4", "profile_sidebar_border_color": "C0DEED",
        "profile_text_color": "333333", "profile_use_background_image": True,
        "default_profile": True, "default_profile_image": False, "following": False,
        "follow_request_sent": False, "notifications": False,
    }
    tid = RNG.randrange(10**17, 10**18)
    mentions = [{"screen_name": "m%d" % RNG.randrange(999), "name": words(2),
                 "id": RNG.randrange(10**9), "indices": [0, RNG.randrange(5, 15)]}
                for _ in range(RNG.randrange(0, 3))]
    hashtags = [{"text": ja_text(3) if japanese else RNG.choice(WORDS),
                 "indices": [RNG.randrange(40), RNG.randrange(40, 80)]}
                for _ in range(RNG.randrange(0, 3))]
    return {
        "metadata": {"result_type": "recent", "iso_language_code": "ja" if japanese else "en"},
        "created_at": "Sun Aug 31 00:29:15 +0000 2014", "id": tid, "id_str": str(tid),
        "text": jt,
        "source": "<a href=\"http://twitter.com/download/iphone\" rel=\"nofollow\">"
                  "Twitter for iPhone</a>",
        "truncated": False, "in_reply_to_status_id": None, "in_reply_to_user_id": None,
        "in_reply_to_screen_name": None, "user": user, "geo": None, "coordinates": None,
        "place": None, "contributors": None, "retweet_count": RNG.randrange(100),
        "favorite_count": RNG.randrange(100),
        "entities": {"hashtags": hashtags, "symbols": [], "urls": [],
                     "user_mentions": mentions},
        "favorited": False, "retweeted": False, "lang": "ja" if japanese else "en",
    }


def tweets_doc(target):
    statuses = []
    size = 0
    while size < target:
        t = tweet(len(statuses))
        statuses.append(t)
        size += len(to_text(t, 2).encode("utf-8"))
    return {"statuses": statuses,
            "search_metadata": {"max_id": 505874924095815681, "since_id": 0,
                                "refresh_url": "?since_id=505874924095815681&q=%E4%B8%80",
                                "next_results": "?max_id=505874847260352512&q=%E4%B8%80",
                                "count": len(statuses), "completed_in": 0.087,
                                "since_id_str": "0", "query": "%E4%B8%80",
                                "max_id_str": "505874924095815681"}}


def coord():
    return float("%.15f" % RNG.uniform(-141.0, -52.0)), float("%.15f" % RNG.uniform(41.0, 83.0))


def geo_doc(target):
    features = []
    size = 0
    while size < target:
        rings = []
        for _ in range(RNG.randrange(1, 4)):
            ring = [list(coord()) for _ in range(RNG.randrange(200, 2000))]
            rings.append(ring)
            size += 40 * len(ring)
        features.append({"type": "Feature", "properties": {"name": "Canada"},
                         "geometry": {"type": "Polygon", "coordinates": rings}})
    return {"type": "FeatureCollection", "features": features}


def catalog_doc(target):
    doc = {"areaNames": {}, "audienceSubCategoryNames": {}, "blockNames": {}, "events": {},
           "performances": [], "seatCategoryNames": {}, "subTopicNames": {},
           "subjectNames": {}, "topicNames": {}, "topicSubTopics": {},
           "venueNames": {"PLEYEL_PLEYEL": "Salle Pleyel"}}
    areas = [RNG.randrange(205705990, 205706010) for _ in range(20)]
    for a in areas:
        doc["areaNames"][str(a)] = RNG.choice(["Arrière-scène central", "1er balcon central",
                                               "2ème balcon bergerie cour", "Parterre"])
    doc["audienceSubCategoryNames"]["337100890"] = "Abonné"
    for t in range(60):
        doc["topicNames"][str(107888600 + t)] = words(2)
        doc["topicSubTopics"][str(107888600 + t)] = [337184260 + RNG.randrange(100)
                                                     for _ in range(RNG.randrange(1, 4))]
        doc["subTopicNames"][str(337184260 + t)] = words(1)
    size = 0
    while size < target:
        eid = RNG.randrange(138586000, 138590000)
        doc["events"][str(eid)] = {"description": None, "id": eid, "logo": None,
                                   "name": words(3), "subTopicIds": [337184269, 337184283],
                                   "subjectCode": None, "subtitle": None,
                                   "topicIds": [324846099, 107888604]}
        perf = {"eventId": eid, "id": RNG.randrange(339887000, 339890000), "logo": None,
                "name": None,
                "prices": [{"amount": RNG.randrange(10000, 100000),
                            "audienceSubCategoryId": 337100890,
                            "seatCategoryId": 338937295 + k} for k in range(RNG.randrange(1, 4))],
                "seatCategories": [{"areas": [{"areaId": a, "blockIds": []}
                                              for a in RNG.sample(areas, RNG.randrange(2, 8))],
                                    "seatCategoryId": 338937295 + k}
                                   for k in range(RNG.randrange(1, 4))],
                "seatMapImage": None, "start": 1372701600000 + RNG.randrange(10**9),
                "venueCode": "PLEYEL_PLEYEL"}
        doc["performances"].append(perf)
        size += len(to_text(perf, 4)) + len(to_text(doc["events"][str(eid)], 4))
    return doc


def memory_doc(target):
    """One top object whose members are documents of the three shapes in turn."""
    parts = []
    size = 0
    n = 0
    while size < target:
        maker, indent = [(tweets_doc, 2), (geo_doc, 0), (catalog_doc, 4)][n % 3]
        text = to_text(maker(1 << 20), indent)
        parts.append('"part%d":%s' % (n, text))
        size += len(text.encode("utf-8"))
        n += 1
    return "{" + ",\n".join(parts) + "}\n"


# ---- conversion texts ----

def text_utf8(target):
    out = []
    size = 0
    while size < target:
        r = RNG.random()
        if r < 0.7:
            s = "<p class=\"x\">%s</p>\n" % words(RNG.randrange(8, 30))
        elif r < 0.85:
            s = "<p>%s</p>\n" % ja_text(RNG.randrange(10, 60))
        else:
            s = "<p>%s</p>\n" % LATIN
        out.append(s)
        size += len(s.encode("utf-8"))
    return "".join(out)


def text_sjis(target):
    out = []
    size = 0
    while size < target:
        s = "<p>%s %s</p>\n" % (ja_text(RNG.randrange(20, 80)), words(RNG.randrange(1, 4)))
        out.append(s)
        size += len(s.encode("cp932"))
    return "".join(out)


def text_1252(target):
    out = []
    size = 0
    while size < target:
        s = "%s %s\n" % (words(RNG.randrange(5, 25)), LATIN)
        out.append(s)
        size += len(s.encode("cp1252"))
    return "".join(out)


def write(path, text, encoding="utf-8"):
    with open(path, "wb") as f:
        f.write(text.encode(encoding))


def main():
    if len(sys.argv) < 2:
        sys.stderr.write(__doc__)
        return 2
    outdir = sys.argv[1]
    memory_mb = int(sys.argv[2]) if len(sys.argv) > 2 else 50
    os.makedirs(outdir, exist_ok=True)
    write(os.path.join(outdir, "tweets.json"), to_text(tweets_doc(540 * 1024), 2))
    write(os.path.join(outdir, "geo.json"), to_text(geo_doc(2150 * 1024), 0))
    write(os.path.join(outdir, "catalog.json"), to_text(catalog_doc(1250 * 1024), 4))
    write(os.path.join(outdir, "memory.json"), memory_doc(memory_mb << 20))
    write(os.path.join(outdir, "text_utf8.txt"), text_utf8(4 << 20))
    write(os.path.join(outdir, "text_sjis.txt"), text_sjis(4 << 20), "cp932")
    write(os.path.join(outdir, "text_1252.txt"), text_1252(4 << 20), "cp1252")
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
