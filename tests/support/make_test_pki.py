#!/usr/bin/env python3
"""Makes a throw-away certificate authority and server certificates for the TLS tests.

Usage: make_test_pki.py <folder> [--crl-url URL]. Writes, all in PEM unless said:
  ca.pem                 the test CA (the tests trust it through SSL_CERT_FILE)
  good.pem, good.key     for 127.0.0.1 and localhost, signed by the test CA
  wronghost.pem/.key     for wrong.example.com only
  expired.pem/.key       for 127.0.0.1, validity ended yesterday
  unknown.pem/.key       for 127.0.0.1, signed by a CA nobody trusts
  ocsp-good.der          DER OCSP response: good.pem is good (signed by the test CA)
  ocsp-revoked.der       DER OCSP response: good.pem is revoked
  ca.crl                 with --crl-url: the test CA's DER CRL, which the server
                         certificates then name as their CRL distribution point URL (a
                         client that checks revocation the way Windows does fails a
                         certificate that names no source of revocation status)
  revoked.pem/.key       with --crl-url: for 127.0.0.1 and localhost, revoked by ca.crl
Nothing here is ever committed: the tests make it at run time in a temporary folder.
"""
import argparse
import datetime
import ipaddress
import os

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509 import ocsp
from cryptography.x509.oid import NameOID

NOW = datetime.datetime.utcnow()
DAY = datetime.timedelta(days=1)


def key():
    return ec.generate_private_key(ec.SECP256R1())


def name(common):
    return x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, common)])


def make_ca(common):
    ca_key = key()
    cert = (x509.CertificateBuilder()
            .subject_name(name(common)).issuer_name(name(common))
            .public_key(ca_key.public_key())
            .serial_number(x509.random_serial_number())
            .not_valid_before(NOW - DAY).not_valid_after(NOW + 2 * DAY)
            .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
            .add_extension(x509.KeyUsage(False, False, False, False, False, True, True, False,
                                         False), critical=True)
            .add_extension(x509.SubjectKeyIdentifier.from_public_key(ca_key.public_key()),
                           critical=False)
            .sign(ca_key, hashes.SHA256()))
    return cert, ca_key


def make_server(ca, ca_key, dns, ips, before, after, crl_url=None):
    server_key = key()
    names = [x509.DNSName(d) for d in dns] + [x509.IPAddress(ipaddress.ip_address(i)) for i in ips]
    builder = x509.CertificateBuilder()
    if crl_url:
        builder = builder.add_extension(x509.CRLDistributionPoints([x509.DistributionPoint(
            full_name=[x509.UniformResourceIdentifier(crl_url)], relative_name=None,
            reasons=None, crl_issuer=None)]), critical=False)
    cert = (builder
            .subject_name(name(dns[0])).issuer_name(ca.subject)
            .public_key(server_key.public_key())
            .serial_number(x509.random_serial_number())
            .not_valid_before(before).not_valid_after(after)
            .add_extension(x509.SubjectAlternativeName(names), critical=False)
            .add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=True)
            .add_extension(x509.ExtendedKeyUsage([x509.oid.ExtendedKeyUsageOID.SERVER_AUTH]),
                           critical=False)
            .add_extension(x509.AuthorityKeyIdentifier.from_issuer_public_key(ca_key.public_key()),
                           critical=False)
            .sign(ca_key, hashes.SHA256()))
    return cert, server_key


def write(folder, stem, cert, private_key):
    with open(os.path.join(folder, stem + ".pem"), "wb") as f:
        f.write(cert.public_bytes(serialization.Encoding.PEM))
    if private_key is not None:
        with open(os.path.join(folder, stem + ".key"), "wb") as f:
            f.write(private_key.private_bytes(serialization.Encoding.PEM,
                                              serialization.PrivateFormat.PKCS8,
                                              serialization.NoEncryption()))


def ocsp_response(cert, ca, ca_key, status):
    builder = ocsp.OCSPResponseBuilder().add_response(
        cert=cert, issuer=ca, algorithm=hashes.SHA1(), cert_status=status,
        this_update=NOW - DAY, next_update=NOW + DAY,
        revocation_time=NOW - DAY if status == ocsp.OCSPCertStatus.REVOKED else None,
        revocation_reason=None).responder_id(ocsp.OCSPResponderEncoding.HASH, ca)
    return builder.sign(ca_key, hashes.SHA256()).public_bytes(serialization.Encoding.DER)


def crl(ca, ca_key, revoked):
    builder = x509.CertificateRevocationListBuilder()
    for cert in revoked:
        builder = builder.add_revoked_certificate(
            x509.RevokedCertificateBuilder().serial_number(cert.serial_number)
            .revocation_date(NOW - DAY).build())
    return (builder.issuer_name(ca.subject)
            .last_update(NOW - DAY).next_update(NOW + DAY)
            .add_extension(x509.AuthorityKeyIdentifier.from_issuer_public_key(ca_key.public_key()),
                           critical=False)
            .sign(ca_key, hashes.SHA256()).public_bytes(serialization.Encoding.DER))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("folder")
    parser.add_argument("--crl-url")
    args = parser.parse_args()
    folder, crl_url = args.folder, args.crl_url
    ca, ca_key = make_ca("Tovrel Test CA")
    write(folder, "ca", ca, None)
    if crl_url:
        revoked, revoked_key = make_server(ca, ca_key, ["localhost"], ["127.0.0.1"], NOW - DAY,
                                           NOW + DAY, crl_url)
        write(folder, "revoked", revoked, revoked_key)
        with open(os.path.join(folder, "ca.crl"), "wb") as f:
            f.write(crl(ca, ca_key, [revoked]))
    good, good_key = make_server(ca, ca_key, ["localhost"], ["127.0.0.1"], NOW - DAY, NOW + DAY,
                                 crl_url)
    write(folder, "good", good, good_key)
    wrong, wrong_key = make_server(ca, ca_key, ["wrong.example.com"], [], NOW - DAY, NOW + DAY,
                                   crl_url)
    write(folder, "wronghost", wrong, wrong_key)
    expired, expired_key = make_server(ca, ca_key, ["localhost"], ["127.0.0.1"], NOW - 3 * DAY,
                                       NOW - DAY, crl_url)
    write(folder, "expired", expired, expired_key)
    other_ca, other_key = make_ca("Nobody Trusts This CA")
    unknown, unknown_key = make_server(other_ca, other_key, ["localhost"], ["127.0.0.1"],
                                       NOW - DAY, NOW + DAY)
    write(folder, "unknown", unknown, unknown_key)
    for stem, status in (("ocsp-good", ocsp.OCSPCertStatus.GOOD),
                         ("ocsp-revoked", ocsp.OCSPCertStatus.REVOKED)):
        with open(os.path.join(folder, stem + ".der"), "wb") as f:
            f.write(ocsp_response(good, ca, ca_key, status))


if __name__ == "__main__":
    main()
