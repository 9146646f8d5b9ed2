# Shared by the seed scripts: writes seeds into corpus/<target>/ under the
# SHA-1 of their bytes.
import hashlib, os

here = os.path.dirname(os.path.abspath(__file__))


def write(target, seeds):
    out = os.path.join(here, 'corpus', target)
    os.makedirs(out, exist_ok=True)
    for b in seeds:
        with open(os.path.join(out, hashlib.sha1(b).hexdigest()), 'wb') as f:
            f.write(b)
