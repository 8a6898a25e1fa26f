// The tests' independent reader of encapsulated RTF: rtf-stream-parser's de-encapsulation, with
// iconv-lite for the code pages (28591 as Latin-1).
//   node rtf_peer.js            RTF on standard input; the HTML or text it holds on standard output
//   node rtf_peer.js FILE...    one line per file: "html HEX", "text HEX" (UTF-8 as hexadecimal)
//                               or "error MESSAGE"
'use strict';
const fs = require('fs');
const iconv = require('iconv-lite');
const { deEncapsulateSync } = require('rtf-stream-parser');

function decode(buffer, encoding) {
  if (encoding === 'cp28591') {
    return buffer.toString('latin1');
  }
  return iconv.decode(buffer, encoding);
}

function deEncapsulate(rtf) {
  return deEncapsulateSync(rtf, { decode, mode: 'either', warn: () => {} });
}

const files = process.argv.slice(2);
if (files.length === 0) {
  const result = deEncapsulate(fs.readFileSync(0));
  process.stdout.write(Buffer.from(result.text, 'utf8'));
} else {
  for (const file of files) {
    try {
      const result = deEncapsulate(fs.readFileSync(file));
      console.log(result.mode + ' ' + Buffer.from(result.text, 'utf8').toString('hex'));
    } catch (error) {
      console.log('error ' + String(error.message).replace(/\s+/g, ' '));
    }
  }
}
