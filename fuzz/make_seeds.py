#!/usr/bin/env python3
# Rewrites the seeds in fuzz/corpus/dialogs and fuzz/corpus/document; run from the top folder.
# Writes seed inputs laid out as the targets' FuzzedDataProvider reads them:
# strings and raw bytes from the front, numbers from the back.
import os
class Seed:
    def __init__(self): self.front = b''; self.back = []
    def integer(self, lo, hi, v):
        r = v - lo; rng = hi - lo; offset = 0; bs = []
        while offset < 64 and (rng >> offset) > 0:
            bs.append(0); offset += 8
        # first byte read becomes the most significant
        n = len(bs)
        for i in range(n):
            self.back.append((r >> (8 * (n - 1 - i))) & 0xff)
    def boolean(self, b): self.back.append(1 if b else 0)
    def string(self, s): self.front += s.replace(b'\\', b'\\\\') + b'\\ '
    def raw(self, b): self.front += b
    def bytes(self): return self.front + bytes(reversed(self.back))
def write(d, name, seed):
    os.makedirs(d, exist_ok=True)
    open(os.path.join(d, name), 'wb').write(seed.bytes())

D = 'fuzz/corpus/dialogs'
for f in os.listdir(D): os.remove(os.path.join(D, f))
def connect(name, attempts):
    s = Seed(); s.integer(0, 2, 0)
    for server, port, ok in attempts:
        s.boolean(server is not None)
        if server is not None: s.string(server)
        s.string(port); s.boolean(ok)
    write(D, name, s)
connect('connect_ok', [(None, b'65000', True)])
connect('connect_refusals', [(None, b'+0', True), (None, b'-1', False), (None, b'65001', True), (b'', b' \t 80\t ', True)])
connect('connect_big', [(b'chat.example', b'99999999999', True), (None, b'0' * 29 + b'801', False)])
connect('connect_text', [(None, b'80 81', True), (None, b'0x50', True), (None, b'\xef\xbc\x98\xef\xbc\x90', False)])
def nick(name, which, steps, end):
    s = Seed(); s.integer(0, 2, which)
    for op, text in steps:
        s.integer(0, 3, op)
        if op != 2: s.string(text)
    s.integer(0, 3, end)
    write(D, name, s)
nick('join_typed_blank', 1, [(0, b'owl fox'), (0, b'elk')], 0)
nick('join_paste_long', 1, [(1, b'abcdefghijklmn'), (2, b''), (1, b'x y')], 1)
nick('nick_enter_empty', 2, [(0, b'ab'), (2, b'')], 1)
nick('nick_paste_unicode', 2, [(1, '\u00e9l\U0001F600k'.encode()), (0, b'zz')], 0)
nick('nick_escape', 2, [(0, b'owl')], 3)
nick('join_paste_over_selection', 1, [(0, b'ap'), (3, b'abcdefghijklmnop'), (3, b'')], 0)
nick('join_paste_line_breaks', 1, [(1, b'ab\r\nLIST'), (3, b'a\x01b\tc\x1f'), (1, b'\r\x02')], 0)
nick('nick_paste_controls_only', 2, [(0, b'owl'), (3, b'\x01\x07\x1b'), (1, b'\x00')], 0)
connect('connect_controls', [(b'local\nhost', b'80\r', True), (None, b'\x0b80', True), (None, b'8\x000', True)])

D = 'fuzz/corpus/document'
for f in os.listdir(D): os.remove(os.path.join(D, f))
def document(name, limit, requested, answers, chunks):
    s = Seed(); s.integer(64, 2048, limit); s.string(requested)
    s.integer(0, 4, len(answers))
    for action, deliver, text in answers:
        s.integer(0, 3, action); s.boolean(deliver); s.string(text)
    for c in chunks:
        s.integer(1, 400, len(c)); s.raw(c)
    write(D, name, s)
document('conversation', 2048, b'owl', [], [b'WELCOME\r\nLIST owl elk fox\r\nJOIN owl has joined\r\n', b'SAY owl hi there\r\nWHISPER elk psst\r\nNICK owl hawk\r\n', b'BYE elk\r\nDISCONNECT fox\r\n'])
document('nick_refused', 512, b'owl', [(0, False, b'elk'), (2, True, b'fox'), (1, False, b'')],
         [b'WELCOME\r\nERROR 1\r\n', b'ERROR 1\r\nERROR 1\r\n', b'JOIN elk\r\nERROR 2\r\nERROR 3 fox\r\nERROR 0\r\n'])
document('down', 256, b'', [], [b'WELCOME\r\nLIST b A a B\r\n', b'DOWN\r\nLIST  x  y \r\nJOIN\r\n'])
document('odd_bytes', 128, b'owl', [], [b'SAY owl \x1b[31mred\r\nSAY owl a\rb\nc\r', b'\nLIST \xc3\xa9 \xff\xfe e E\r\nsay owl <b>bold</b>\r\n', b'SAY owl ' + b'\xe2\x80\xa8' * 40 + b'\r\n'])
document('long_transcript', 64, b'owl', [], [b'SAY owl ' + b'x' * 300 + b'\r\n', b'SAY owl short\r\n' * 10])
