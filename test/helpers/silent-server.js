'use strict';
// A peer that accepts every connection and then never answers, run as a
// child process by startSilentServer() in servers.js. Prints
// "listening PORT" once it listens on 127.0.0.1 and "accepted" for each
// connection; exits when its standard input closes.
const net = require('node:net');

const held = new Set();
const server = net.createServer((socket) => {
  held.add(socket);
  socket.on('error', () => {});
  socket.on('close', () => held.delete(socket));
  process.stdout.write('accepted\n');
});
server.listen(0, '127.0.0.1', () => {
  process.stdout.write(`listening ${server.address().port}\n`);
});
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
