#!/usr/bin/env python3
"""Writes catalog_legacy_data.inc: catalog files of the schemas 0.9 and 1.0,
each as Base64 of a zlib stream of the whole SQLite file.

Run from this directory: ./make_legacy_catalogs.py > catalog_legacy_data.inc
"""

import base64
import hashlib
import os
import sqlite3
import struct
import sys
import tempfile
import zlib


def md5_pair(path):
    digest = hashlib.md5(path.encode()).digest()
    return struct.unpack('<qq', digest)


def create(schema09):
    fd, path = tempfile.mkstemp(suffix='.db')
    os.close(fd)
    os.unlink(path)
    db = sqlite3.connect(path)
    db.execute('PRAGMA page_size = 1024;')
    db.execute('PRAGMA encoding = "UTF-8";')
    db.execute(
        'CREATE TABLE catalog (md5path_1 INTEGER, md5path_2 INTEGER, '
        'parent_1 INTEGER, parent_2 INTEGER, inode INTEGER, hash BLOB, '
        'size INTEGER, mode INTEGER, mtime INTEGER, flags INTEGER, '
        'name TEXT, symlink TEXT, '
        'CONSTRAINT pk_catalog PRIMARY KEY (md5path_1, md5path_2));')
    db.execute('CREATE INDEX idx_catalog_parent ON catalog (parent_1, parent_2);')
    db.execute('CREATE INDEX idx_catalog_inode ON catalog (inode);')
    db.execute('CREATE TABLE properties (key TEXT, value TEXT, '
               'CONSTRAINT pk_properties PRIMARY KEY (key));')
    if schema09:
        db.execute('CREATE TABLE nested_catalogs (path TEXT, '
                   'CONSTRAINT pk_nested_catalogs PRIMARY KEY (path));')
    else:
        db.execute('CREATE TABLE nested_catalogs (path TEXT, sha1 TEXT, '
                   'CONSTRAINT pk_nested_catalogs PRIMARY KEY (path));')
    return db, path


def add(db, path, inode, sha1, size, mode, mtime, flags):
    md5_1, md5_2 = md5_pair(path)
    if path == '':
        p_1, p_2 = 0, 0
    else:
        p_1, p_2 = md5_pair(path[:path.rfind('/')])
    name = path[path.rfind('/') + 1:]
    blob = bytes.fromhex(sha1) if sha1 else None
    db.execute('INSERT INTO catalog VALUES (?,?,?,?,?,?,?,?,?,?,?,?);',
               (md5_1, md5_2, p_1, p_2, inode, blob, size, mode, mtime, flags,
                name, ''))


def properties(db, last_modified, previous_revision):
    for key, value in (('schema', '1.0'), ('last_modified', last_modified),
                       ('previous_revision', previous_revision)):
        db.execute('INSERT INTO properties VALUES (?, ?);', (key, value))


def finish(db, path):
    db.commit()
    db.close()
    with open(path, 'rb') as f:
        data = f.read()
    os.unlink(path)
    return base64.b64encode(zlib.compress(data)).decode()


def add_root(db):
    add(db, '', 4, None, 2, 0o40775, 1265031186, 1)


def schema10():
    db, path = create(schema09=False)
    add_root(db)
    db.execute('INSERT INTO nested_catalogs VALUES (?, ?);',
               ('/path', '0000000000000000000000000000000000000042'))
    properties(db, '1306174394', '128d40ea33c0eb0520c0edebe5643c92a3039cdf')
    return finish(db, path)


def schema09():
    db, path = create(schema09=True)
    add_root(db)
    add(db, '/library', 90133, None, 9, 0o40775, 1265840055, 1)
    add(db, '/db', 150939, None, 15, 0o40755, 1265888735, 1)
    inode = 150940
    for name in ('CC', 'DX', 'IN', 'PP', 'SI', 'TG', 'TL', 'TR', 'CA', 'CE',
                 'GE', 'MF'):
        add(db, '/db/' + name, inode, None, 4096, 0o40755, 1265888735, 1)
        inode += 1
    files = (
        ('first', 'a79c9d5cd6c93cf1bfac65a81fb36f09cbc0ceff', 251755, 0o100644,
         1266929349),
        ('second', 'd848a217ea5148336b48b5eaab803a753762ad8f', 20097, 0o100644,
         1272977785),
        ('third', '493d90ba2c2a7106e4cad1a4cb04591079dccb5c', 20270, 0o100644,
         1273579212),
        ('fourth', '927435defd8eba86123dc22189c7dd4e7cc2ac81', 20630, 0o100644,
         1283770159),
        ('fifth', 'af40d34b539905996207fb59537b3f3b674f81e2', 21030, 0o100664,
         1290378953),
    )
    for name, sha1, size, mode, mtime in files:
        add(db, '/db/' + name, inode, sha1, size, mode, mtime, 4)
        inode += 1
    properties(db, '1297959962', '5fd3e9d6dd96ffb23228fa0be88356b7347e815e')
    return finish(db, path)


def main():
    out = sys.stdout
    out.write('// Written by make_legacy_catalogs.py; do not edit.\n')
    for name, text in (('kCatalogLegacySchema09', schema09()),
                       ('kCatalogLegacySchema10', schema10())):
        out.write('const std::string %s =\n' % name)
        for i in range(0, len(text), 72):
            out.write('    "%s"\n' % text[i:i + 72])
        out.write('    ;\n')


if __name__ == '__main__':
    main()
