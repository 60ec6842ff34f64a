"""The central system's requests as whole HTTP POSTs, one file each, for
the raw clients of Quillon's system tests: every request with a MessageID
of its own."""
ENV = ('<?xml version="1.0" encoding="utf-8"?><s:Envelope xmlns:s="http://www.w3.org/2003/05/soap-envelope" '
       'xmlns:a="http://www.w3.org/2005/08/addressing" xmlns:cp="urn://Ocpp/Cp/2012/06/"><s:Header>'
       '<cp:chargeBoxIdentity>CB-0001</cp:chargeBoxIdentity><a:MessageID>urn:uuid:%s</a:MessageID>'
       '<a:Action>/%s</a:Action></s:Header><s:Body>%s</s:Body></s:Envelope>')


class Requests:
    def __init__(self, root, id_prefix="5c1e0b6a-0001-4a8e-9d2e-"):
        self.root, self.id_prefix, self.n = root, id_prefix, 0

    def post(self, name, op, body):
        self.n += 1
        data = (ENV % ("%s%012d" % (self.id_prefix, self.n), op, body)).encode()
        head = ('POST /ChargeBox/OCPP15 HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n'
                'Content-Type: application/soap+xml; charset=utf-8; action="/%s"\r\nContent-Length: %d\r\n\r\n'
                % (op, len(data)))
        with open("%s/%s.req" % (self.root, name), "wb") as f:
            f.write(head.encode() + data)

    def send_list(self, name, version, count, tag):
        cards = "".join("<cp:localAuthorisationList><cp:idTag>%s%06d</cp:idTag><cp:idTagInfo><cp:status>Accepted"
                        "</cp:status><cp:expiryDate>2030-01-01T00:00:00Z</cp:expiryDate><cp:parentIdTag>PARENT%06d"
                        "</cp:parentIdTag></cp:idTagInfo></cp:localAuthorisationList>" % (tag, i, i)
                        for i in range(count))
        self.post(name, "SendLocalList", "<cp:sendLocalListRequest><cp:updateType>Full</cp:updateType><cp:listVersion>"
                  "%d</cp:listVersion>%s</cp:sendLocalListRequest>" % (version, cards))

    def get_conf(self, name, keys):
        """A GetConfiguration of the given keys."""
        self.post(name, "GetConfiguration", "<cp:getConfigurationRequest>%s</cp:getConfigurationRequest>" %
                  "".join("<cp:key>%s</cp:key>" % k for k in keys))

    def unknown_keys(self, name, count, length):
        self.get_conf(name, (("K%06d" % i).ljust(length, "k") for i in range(count)))
