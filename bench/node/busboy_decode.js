// The peer of bench_form_decode: busboy decodes the body on standard input
// (content type from CONTENT_TYPE, as a CGI gets it), spools each file to a
// temporary file in /tmp, counts the fields and removes the files at the end.
'use strict';
const fs = require('fs');
const os = require('os');
const path = require('path');
const busboy = require('busboy');

const verbose = process.argv.includes('-v');
const parser = busboy({
  headers: { 'content-type': process.env.CONTENT_TYPE || '' },
  limits: { fields: Infinity, fieldSize: Infinity, parts: Infinity, fieldNameSize: 1024 },
});
let entries = 0;
let bytes = 0;
const files = [];
const writes = [];
parser.on('field', (name, value) => {
  entries += 1;
  bytes += Buffer.byteLength(value);
});
parser.on('file', (name, stream) => {
  entries += 1;
  const file = path.join(os.tmpdir(), `busboy-${process.pid}-${files.length}`);
  files.push(file);
  const out = fs.createWriteStream(file);
  stream.on('data', (chunk) => { bytes += chunk.length; });
  writes.push(new Promise((resolve) => out.on('close', resolve)));
  stream.pipe(out);
});
parser.on('close', async () => {
  await Promise.all(writes);
  for (const file of files) fs.unlinkSync(file);
  if (verbose) process.stderr.write(`entries=${entries} bytes=${bytes}\n`);
});
process.stdin.pipe(parser);
