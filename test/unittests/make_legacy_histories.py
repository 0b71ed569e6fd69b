#!/usr/bin/env python3
"""Writes history_legacy_data.inc: history files of schema 1.0 at the
revisions 0, 1 and 2, each as Base64 of a zlib stream of the whole SQLite
file.

Run from this directory: ./make_legacy_histories.py > history_legacy_data.inc
"""

import base64
import os
import sqlite3
import tempfile
import zlib

DESCRIPTION_TRUNK = 'latest published snapshot, automatically updated'
DESCRIPTION_PREVIOUS = 'published next to trunk, automatically updated'

# revision: (repository name, tag rows (name, hash, revision, timestamp,
# description, size), recycle bin rows (hash, flags))
DATABASES = {
    0: ('history.r0.example',
        [('trunk', 'd13c98b4b48cedacda328eea4a30826333312c17', 1, 1403013589,
          DESCRIPTION_TRUNK, None)],
        None),
    1: ('history.r1.example',
        [('trunk', 'f4b6b6f6e98ebcefa4ee01c41b64baaebb425ced', 3, 1416838505,
          DESCRIPTION_TRUNK, 14336),
         ('trunk-previous', '87664f7d3c4a75a8c9f62e3a47b962c001d6b52a', 2,
          1416826665, DESCRIPTION_PREVIOUS, 14336)],
        None),
    2: ('history.r2.example',
        [('trunk-previous', '4ec85fa1377d97959baad77868c641657c389391', 2170,
          1492264898, 'default undo target', 56131584),
         ('trunk', '32285da8957a49f5a6d0baa73a1a420e554771cd', 2171,
          1492266893, 'current HEAD', 56131584)],
        [('4ec85fa1377d97959baad77868c641657c389391', 1)]),
}


def build(revision):
    fqrn, tags, recycle_bin = DATABASES[revision]
    fd, path = tempfile.mkstemp(suffix='.db')
    os.close(fd)
    os.unlink(path)
    db = sqlite3.connect(path)
    db.execute('PRAGMA page_size = 1024;')
    db.execute('CREATE TABLE properties (key TEXT, value TEXT, '
               'CONSTRAINT pk_properties PRIMARY KEY (key));')
    size_column = '' if revision == 0 else ', size INTEGER'
    db.execute('CREATE TABLE tags (name TEXT, hash TEXT, revision INTEGER, '
               'timestamp INTEGER, channel INTEGER, description TEXT' +
               size_column + ', CONSTRAINT pk_tags PRIMARY KEY (name));')
    if recycle_bin is not None:
        db.execute('CREATE TABLE recycle_bin (hash TEXT, flags INTEGER, '
                   'CONSTRAINT pk_hash PRIMARY KEY (hash));')
        db.executemany('INSERT INTO recycle_bin VALUES (?, ?);', recycle_bin)

    properties = [('schema', '1.0')]
    if revision > 0:
        properties.append(('schema_revision', str(revision)))
    properties.append(('fqrn', fqrn))
    db.executemany('INSERT INTO properties VALUES (?, ?);', properties)

    for name, hash_text, rev, timestamp, description, size in tags:
        row = [name, hash_text, rev, timestamp, 0, description]
        if revision > 0:
            row.append(size)
        placeholders = ', '.join('?' * len(row))
        db.execute('INSERT INTO tags VALUES (' + placeholders + ');', row)

    db.commit()
    db.close()
    with open(path, 'rb') as f:
        data = f.read()
    os.unlink(path)
    return base64.b64encode(zlib.compress(data, 9)).decode()


def emit(name, text):
    print('const std::string %s =' % name)
    for i in range(0, len(text), 72):
        end = ';' if i + 72 >= len(text) else ''
        print('    "%s"%s' % (text[i:i + 72], end))


def main():
    print('// Written by make_legacy_histories.py; do not edit.')
    for revision in sorted(DATABASES):
        print('const std::string kLegacyHistoryFqrnR%d = "%s";' %
              (revision, DATABASES[revision][0]))
    for revision in sorted(DATABASES):
        emit('kLegacyHistoryR%d' % revision, build(revision))


if __name__ == '__main__':
    main()
