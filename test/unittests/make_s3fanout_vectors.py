#!/usr/bin/python3
"""Writes s3fanout_signing_vectors.inc: reference signatures for the upload
requests, at fixed signing times. AWS V2 and V4 are signed by botocore's own
signers (Debian package python3-botocore), Azure shared key by the hmac module
after the storage service's documented string-to-sign layout.

Run from this directory with the system Python:
  /usr/bin/python3 ./make_s3fanout_vectors.py > s3fanout_signing_vectors.inc
"""

import base64
import datetime
import hashlib
import hmac
import sys

import botocore.auth
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials

# Shared with t_s3fanout_signing.cc.
ACCESS_KEY = 'AKIDKELVOEXAMPLE'
SECRET_KEY = 'wJalrXUtnFEMI/K7MDENG+bPxRfiCYKELVOKEY'
REGION = 'eu-central-1'
BUCKET = 'testbucket'
HOST = 's3.kelvo.test'
KEY = 'data/ab/cdef0123~x'
BODY = b'Hello, World! Uploaded by the fan-out.\n'
D1 = datetime.datetime(2026, 12, 19, 8, 30, 5)
D2 = datetime.datetime(2026, 12, 20, 23, 59, 59)
AZURE_ACCOUNT = 'kelvoaccount'
AZURE_KEY = base64.b64encode(bytes(range(7, 71))).decode()
AZURE_CONTAINER = 'testcontainer'
AZURE_BODY = b'abcde'


def rfc1123(when):
    return when.strftime('%a, %d %b %Y %H:%M:%S GMT')


def iso8601(when):
    return when.strftime('%Y%m%dT%H%M%SZ')


class FixedClock(datetime.datetime):
    now_value = D1

    @classmethod
    def utcnow(cls):
        return cls.now_value


def v2(method, url, headers, body, when):
    signer = botocore.auth.HmacV1Auth(Credentials(ACCESS_KEY, SECRET_KEY))
    signer._get_date = lambda: rfc1123(when)
    request = AWSRequest(method=method, url=url, headers=headers, data=body)
    signer.add_auth(request)
    return request.headers['Authorization']


def v4(method, url, headers, body, when):
    FixedClock.now_value = when
    original = botocore.auth.datetime.datetime
    botocore.auth.datetime.datetime = FixedClock
    try:
        signer = botocore.auth.S3SigV4Auth(
            Credentials(ACCESS_KEY, SECRET_KEY), 's3', REGION)
        request = AWSRequest(method=method, url=url, headers=headers,
                             data=body)
        signer.add_auth(request)
    finally:
        botocore.auth.datetime.datetime = original
    return (request.headers['Authorization'],
            request.headers['X-Amz-Content-SHA256'])


def v4_signing_key(date):
    def sign(key, msg):
        return hmac.new(key, msg.encode(), hashlib.sha256).digest()
    k = sign(('AWS4' + SECRET_KEY).encode(), date)
    k = sign(k, REGION)
    k = sign(k, 's3')
    return sign(k, 'aws4_request').hex()


def azure(method, content_length, when):
    # VERB, Content-Encoding, Content-Language, Content-Length, Content-MD5,
    # Content-Type, Date, If-Modified-Since, If-Match, If-None-Match,
    # If-Unmodified-Since, Range, canonical headers, canonical resource.
    fields = [method, '', '', content_length] + [''] * 8
    headers = {
        'x-ms-blob-type': 'BlockBlob',
        'x-ms-date': rfc1123(when),
        'x-ms-version': '2011-08-18',
    }
    canonical_headers = '\n'.join(
        '%s:%s' % (k, headers[k]) for k in sorted(headers))
    resource = '/%s/%s/%s' % (AZURE_ACCOUNT, AZURE_CONTAINER, KEY)
    to_sign = '\n'.join(fields) + '\n' + canonical_headers + '\n' + resource
    digest = hmac.new(base64.b64decode(AZURE_KEY), to_sign.encode(),
                      hashlib.sha256).digest()
    return 'SharedKey %s:%s' % (AZURE_ACCOUNT,
                                base64.b64encode(digest).decode())


def main():
    rows = []
    md5 = base64.b64encode(hashlib.md5(BODY).digest()).decode()
    path_url = 'http://%s/%s/%s' % (HOST, BUCKET, KEY)

    rows.append(('v2_put_acl_content_md5', md5))
    rows.append(('v2_put_acl_authorization', v2(
        'PUT', path_url,
        {'Content-MD5': md5, 'Content-Type': 'application/octet-stream',
         'x-amz-acl': 'public-read'}, BODY, D1)))
    rows.append(('v2_head_authorization', v2('HEAD', path_url, {}, b'', D1)))

    authz, sha = v4(
        'PUT', 'http://%s:9000/%s/%s' % (HOST, BUCKET, KEY),
        {'Content-Type': 'application/octet-stream',
         'x-amz-acl': 'public-read'}, BODY, D1)
    rows.append(('v4_put_port9000_authorization', authz))
    rows.append(('v4_put_port9000_content_sha256', sha))
    authz, sha = v4(
        'HEAD', 'https://%s:443/%s/%s' % (HOST, BUCKET, KEY),
        {'x-amz-acl': 'public-read'}, b'', D1)
    rows.append(('v4_head_port443_authorization', authz))
    rows.append(('v4_head_port443_content_sha256', sha))
    # Virtual-host style: the bucket is part of the host name.
    authz, sha = v4(
        'PUT', 'http://%s.%s/%s' % (BUCKET, HOST, KEY),
        {'Content-Type': 'text/html'}, BODY, D2)
    rows.append(('v4_put_noacl_authorization', authz))
    rows.append(('v4_put_noacl_content_sha256', sha))
    rows.append(('v4_signing_key_d1', v4_signing_key(D1.strftime('%Y%m%d'))))
    rows.append(('v4_signing_key_d2', v4_signing_key(D2.strftime('%Y%m%d'))))

    rows.append(('azure_put_authorization',
                 azure('PUT', str(len(AZURE_BODY)), D1)))
    rows.append(('azure_head_authorization', azure('HEAD', '', D1)))

    out = sys.stdout
    out.write('// Written by make_s3fanout_vectors.py; do not edit.\n')
    out.write('// Signing times: %s and %s (UTC).\n' % (iso8601(D1),
                                                       iso8601(D2)))
    out.write('const char *kSigningTimeD1Rfc = "%s";\n' % rfc1123(D1))
    out.write('const char *kSigningTimeD1Iso = "%s";\n' % iso8601(D1))
    out.write('const char *kSigningTimeD2Iso = "%s";\n' % iso8601(D2))
    out.write('const char *kAzureKey = "%s";\n' % AZURE_KEY)
    out.write('const SigningVector kSigningVectors[] = {\n')
    for name, value in rows:
        out.write('  {"%s",\n   "%s"},\n' % (name, value))
    out.write('};\n')


if __name__ == '__main__':
    main()
