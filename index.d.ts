// Type declarations of git-native: every export of the native module, for
// `require('git-native')` and `import ... from 'git-native'` alike.
//
// Ids are 40-digit hexadecimal texts. Times are Date objects, or
// milliseconds since the epoch where a method answers a number. Texts that
// are not valid UTF-8 come back as null from a text method; its `Bytes` twin
// answers the raw bytes. Every method throws an Error with a string `code`
// (see `isGitError`).

/// <reference types="node" />

// ----- enumerations: read-only objects of named numbers

/** How a local clone copies objects. */
export declare const CloneLocal: {
  readonly Auto: 0;
  readonly Local: 1;
  readonly None: 2;
  readonly NoLinks: 3;
};
export type CloneLocal = (typeof CloneLocal)[keyof typeof CloneLocal];

/** The operation a repository is in the middle of. */
export declare const RepositoryState: {
  readonly Clean: 0;
  readonly Merge: 1;
  readonly Revert: 2;
  readonly RevertSequence: 3;
  readonly CherryPick: 4;
  readonly CherryPickSequence: 5;
  readonly Bisect: 6;
  readonly Rebase: 7;
  readonly RebaseInteractive: 8;
  readonly RebaseMerge: 9;
  readonly ApplyMailbox: 10;
  readonly ApplyMailboxOrRebase: 11;
};
export type RepositoryState = (typeof RepositoryState)[keyof typeof RepositoryState];

/** Flags of `Repository.openExt`, combined with `|`. */
export declare const RepositoryOpenFlags: {
  readonly NoSearch: 1;
  readonly CrossFS: 2;
  readonly Bare: 4;
  readonly NoDotGit: 8;
  readonly FromEnv: 16;
};
export type RepositoryOpenFlags = number;

export declare const BranchType: {
  readonly Local: 0;
  readonly Remote: 1;
};
export type BranchType = (typeof BranchType)[keyof typeof BranchType];

export declare const ConfigLevel: {
  readonly ProgramData: 0;
  readonly System: 1;
  readonly Xdg: 2;
  readonly Global: 3;
  readonly Local: 4;
  readonly Worktree: 5;
  readonly App: 6;
  readonly Highest: 7;
};
export type ConfigLevel = (typeof ConfigLevel)[keyof typeof ConfigLevel];

/** The kind of change of a diff delta (`DiffDelta.status`). */
export declare const Delta: {
  readonly Unmodified: 0;
  readonly Added: 1;
  readonly Deleted: 2;
  readonly Modified: 3;
  readonly Renamed: 4;
  readonly Copied: 5;
  readonly Ignored: 6;
  readonly Untracked: 7;
  readonly Typechange: 8;
  readonly Unreadable: 9;
  readonly Conflicted: 10;
};
export type Delta = (typeof Delta)[keyof typeof Delta];

/** The mode of a diff file (`DiffFile.mode`). */
export declare const FileMode: {
  readonly Unreadable: 0;
  readonly Tree: 1;
  readonly Blob: 2;
  readonly BlobGroupWritable: 3;
  readonly BlobExecutable: 4;
  readonly Link: 5;
  readonly Commit: 6;
};
export type FileMode = (typeof FileMode)[keyof typeof FileMode];

/** Flags of a diff delta (`DiffDelta.flags`); test one with `diffFlagsContains`. */
export declare const DiffFlags: {
  readonly Binary: 1;
  readonly NotBinary: 2;
  readonly ValidId: 4;
  readonly Exists: 8;
};
export type DiffFlags = (typeof DiffFlags)[keyof typeof DiffFlags];

export declare const ObjectType: {
  readonly Any: 0;
  readonly Commit: 1;
  readonly Tree: 2;
  readonly Blob: 3;
  readonly Tag: 4;
};
export type ObjectType = (typeof ObjectType)[keyof typeof ObjectType];

export declare const Direction: {
  readonly Fetch: 0;
  readonly Push: 1;
};
export type Direction = (typeof Direction)[keyof typeof Direction];

export declare const FetchPrune: {
  readonly Unspecified: 0;
  readonly On: 1;
  readonly Off: 2;
};
export type FetchPrune = (typeof FetchPrune)[keyof typeof FetchPrune];

export declare const AutotagOption: {
  readonly Unspecified: 0;
  readonly Auto: 1;
  readonly None: 2;
  readonly All: 3;
};
export type AutotagOption = (typeof AutotagOption)[keyof typeof AutotagOption];

/** Kinds of credentials, as flags; test one with `credTypeContains`. */
export declare const CredentialType: {
  readonly UserPassPlaintext: 1;
  readonly SshKey: 2;
  readonly SshMemory: 64;
  readonly SshCustom: 4;
  readonly Default: 8;
  readonly SshInteractive: 16;
  readonly Username: 32;
};
export type CredentialType = (typeof CredentialType)[keyof typeof CredentialType];

export declare const RemoteRedirect: {
  readonly None: 0;
  readonly Initial: 1;
  readonly All: 2;
};
export type RemoteRedirect = (typeof RemoteRedirect)[keyof typeof RemoteRedirect];

/** Flags of `Remote.updateTips`, combined with `|`. */
export declare const RemoteUpdateFlags: {
  readonly UpdateFetchHead: 1;
  readonly ReportUnchanged: 2;
};
export type RemoteUpdateFlags = number;

/** Orders of a revision walk, combined with `|`. */
export declare const Sort: {
  readonly None: 0;
  readonly Topological: 1;
  readonly Time: 2;
  readonly Reverse: 4;
};
export type Sort = number;

export declare const ReferenceType: {
  readonly Direct: 0;
  readonly Symbolic: 1;
  readonly Unknown: 2;
};
export type ReferenceType = (typeof ReferenceType)[keyof typeof ReferenceType];

/** The `code` of a Git failure; each member holds its own name. */
export declare const GitErrorCode: {
  readonly GenericError: 'GenericError';
  readonly NotFound: 'NotFound';
  readonly Exists: 'Exists';
  readonly Ambiguous: 'Ambiguous';
  readonly BufSize: 'BufSize';
  readonly User: 'User';
  readonly BareRepo: 'BareRepo';
  readonly UnbornBranch: 'UnbornBranch';
  readonly Unmerged: 'Unmerged';
  readonly NotFastForward: 'NotFastForward';
  readonly InvalidSpec: 'InvalidSpec';
  readonly Conflict: 'Conflict';
  readonly Locked: 'Locked';
  readonly Modified: 'Modified';
  readonly Auth: 'Auth';
  readonly Certificate: 'Certificate';
  readonly Applied: 'Applied';
  readonly Peel: 'Peel';
  readonly Eof: 'Eof';
  readonly Invalid: 'Invalid';
  readonly Uncommitted: 'Uncommitted';
  readonly Directory: 'Directory';
  readonly MergeConflict: 'MergeConflict';
  readonly HashsumMismatch: 'HashsumMismatch';
  readonly IndexDirty: 'IndexDirty';
  readonly ApplyFail: 'ApplyFail';
  readonly Owner: 'Owner';
  readonly Timeout: 'Timeout';
  readonly InvalidArg: 'InvalidArg';
};
export type GitErrorCode = (typeof GitErrorCode)[keyof typeof GitErrorCode];

// ----- functions

/** The error every method throws: its `code` is a `GitErrorCode` member or a Node-API status name. */
export interface GitError extends Error {
  code: string;
}

/**
 * Whether `value` is an Error whose `code` is the name of a `GitErrorCode` member. The Node-API
 * status `InvalidArg` is such a member too, so that argument error answers true as well.
 */
export declare function isGitError(value: unknown): value is GitError;

/** Whether `flags` has every bit of the one `DiffFlags` member `flag`. */
export declare function diffFlagsContains(flags: number, flag: DiffFlags): boolean;

/** Whether `types` has every bit of the one `CredentialType` member `type`. */
export declare function credTypeContains(types: number, type: CredentialType): boolean;

export interface DiffOptions {
  showUnmodified?: boolean;
}

export interface PatchLine {
  /** One character: ' ', '+', '-', or another of libgit2's line origins. */
  origin: string;
  oldLineno: number | null;
  newLineno: number | null;
  content: Buffer;
}

export interface PatchHunk {
  header: string;
  oldStart: number;
  oldLines: number;
  newStart: number;
  newLines: number;
  lines: PatchLine[];
}

export interface DiffBuffersResult {
  patch: Buffer;
  hunks: PatchHunk[];
  stats: { additions: number; deletions: number; filesChanged: number };
}

/** A patch between two buffers (null stands for no file), without a repository. */
export declare function diffBuffers(
  oldBuffer: Buffer | Uint8Array | null,
  oldPath?: string | null,
  newBuffer?: Buffer | Uint8Array | null,
  newPath?: string | null,
  options?: DiffOptions | null,
): DiffBuffersResult;

// ----- option and result objects of Repository

export interface BlameOptions {
  trackCopiesSameFile?: boolean;
  trackCopiesSameCommitMoves?: boolean;
  newestCommit?: string;
  oldestCommit?: string;
  firstParent?: boolean;
  useMailmap?: boolean;
  ignoreWhitespace?: boolean;
  minLine?: number;
  maxLine?: number;
}

export interface BlameHunk {
  linesInHunk: number;
  finalCommitId: string;
  finalStartLine: number;
  finalTime: Date;
  origCommitId: string;
  origStartLine: number;
  isBoundary: boolean;
  finalAuthorName?: string;
  finalAuthorEmail?: string;
  origPath?: string;
}

export interface StatusOptions {
  pathspec?: string[];
  includeUntracked?: boolean;
  includeIgnored?: boolean;
  includeUnmodified?: boolean;
  excludeSubmodules?: boolean;
  recurseUntrackedDirs?: boolean;
  renamesHeadToIndex?: boolean;
  renamesIndexToWorkdir?: boolean;
}

export interface StatusEntry {
  /** Absent where the path is not valid UTF-8. */
  path?: string;
  /** libgit2's status bits. */
  bits: number;
  isIndexNew: boolean;
  isIndexModified: boolean;
  isIndexDeleted: boolean;
  isIndexRenamed: boolean;
  isIndexTypechange: boolean;
  isWtNew: boolean;
  isWtModified: boolean;
  isWtDeleted: boolean;
  isWtTypechange: boolean;
  isWtRenamed: boolean;
  isIgnored: boolean;
  isConflicted: boolean;
}

export interface CheckoutOptions {
  paths?: string[];
  targetDir?: string;
  force?: boolean;
  recreateMissing?: boolean;
  allowConflicts?: boolean;
}

/** A commit that changed a file. */
export interface FileModification {
  commitId: string;
  authorTime: Date;
  committerTime: Date;
  summary: string | null;
  authorName: string | null;
  authorEmail: string | null;
  committerName: string | null;
  committerEmail: string | null;
}

/** The newest commit that changed a file, and the commit that introduced it. */
export interface LatestModification extends FileModification {
  created: FileModification | null;
}

/** What `tagForeach` passes to its function for each tag. */
export interface TagVisit {
  id: string;
  nameBytes: Buffer;
}

// ----- classes

export declare class Repository {
  /** Opens the repository at `path` (its working directory or its .git directory). */
  constructor(path: string);
  static init(path: string): Repository;
  static initBare(path: string): Repository;
  static discover(path: string): Repository;
  static openExt(path: string, flags: number, ceilingDirs: string[]): Repository;
  static clone(url: string, path: string): Repository;
  static cloneRecurse(url: string, path: string): Repository;
  static cloneAsync(url: string, path: string, signal?: AbortSignal): Promise<Repository>;

  blameFile(path: string, options?: BlameOptions | null): BlameHunk[];
  blameFileAsync(path: string, options?: BlameOptions | null, signal?: AbortSignal): Promise<BlameHunk[]>;
  blameLine(path: string, line: number, options?: BlameOptions | null): BlameHunk | null;
  blob(data: Buffer | Uint8Array): string;
  blobPath(path: string): string;
  branch(name: string, commit: Commit, force: boolean): Branch;
  branches(filter?: BranchType | null): Branch[];
  checkoutHead(options?: CheckoutOptions | null): void;
  checkoutIndex(options?: CheckoutOptions | null): void;
  checkoutTree(treeish: GitObject, options?: CheckoutOptions | null): void;
  commit(
    updateRef: string | null | undefined,
    author: Signature,
    committer: Signature,
    message: string,
    tree: Tree,
    parents?: string[] | null,
  ): string;
  commitAsync(
    updateRef: string | null | undefined,
    author: Signature,
    committer: Signature,
    message: string,
    tree: Tree,
    parents?: string[] | null,
    signal?: AbortSignal,
  ): Promise<string>;
  config(): Config;
  diffTreeToTree(oldTree: Tree | null, newTree: Tree | null, options?: DiffOptions | null): Diff;
  diffTreeToWorkdir(oldTree: Tree | null, options?: DiffOptions | null): Diff;
  diffTreeToWorkdirWithIndex(oldTree: Tree | null, options?: DiffOptions | null): Diff;
  /** Closes the repository; its objects then throw. */
  dispose(): void;
  findBlob(id: string): Blob;
  findBranch(name: string, type: BranchType): Branch;
  findCommit(id: string): Commit;
  findRemote(name: string): Remote | null;
  findTag(id: string): Tag;
  findTagByPrefix(prefix: string): Tag;
  findTree(id: string): Tree;
  /** The same as `dispose`. */
  free(): void;
  /** Milliseconds since the epoch. */
  getFileCreatedDate(path: string): number;
  getFileCreatedDateAsync(path: string, signal?: AbortSignal): Promise<number>;
  getFileLastModifiedDate(path: string): Date | null;
  getFileLastModifiedDateAsync(path: string, signal?: AbortSignal): Promise<Date | null>;
  getFileLatestModified(path: string): LatestModification | null;
  getFileLatestModifiedAsync(path: string, signal?: AbortSignal): Promise<LatestModification | null>;
  /** Milliseconds since the epoch. */
  getFileLatestModifiedDate(path: string): number;
  getFileLatestModifiedDateAsync(path: string, signal?: AbortSignal): Promise<number>;
  getFilesLatestModified(paths: string[]): Record<string, LatestModification | null>;
  getFilesLatestModifiedAsync(
    paths: string[],
    signal?: AbortSignal,
  ): Promise<Record<string, LatestModification | null>>;
  head(): Reference;
  index(): Index;
  isEmpty(): boolean;
  isShallow(): boolean;
  isWorktree(): boolean;
  mergeMessage(): string;
  namespace(): string | null;
  path(): string;
  reference(name: string, id: string, force: boolean, logMessage: string): Reference;
  referenceSymbolic(name: string, target: string, force: boolean, logMessage: string): Reference;
  remote(name: string, url: string): Remote;
  remoteAddFetch(name: string, refspec: string): this;
  remoteAddPush(name: string, refspec: string): this;
  remoteAnonymous(url: string): Remote;
  remoteDelete(name: string): this;
  /** Answers the refspecs that could not be renamed. */
  remoteRename(name: string, newName: string): string[];
  remoteSetPushUrl(name: string, url?: string | null): this;
  remoteSetUrl(name: string, url: string): this;
  remoteWithFetch(name: string, url: string, fetch: string): Remote;
  remotes(): string[];
  removeMergeMessage(): void;
  removeNamespace(): void;
  revWalk(): RevWalk;
  setHead(refname: string): void;
  setHeadDetached(id: string): void;
  setNamespace(namespace: string): void;
  setWorkdir(dir: string, updateGitlink: boolean): void;
  signature(): Signature;
  state(): RepositoryState;
  statusFile(path: string): StatusEntry;
  statuses(options?: StatusOptions | null): StatusEntry[];
  statusesAsync(options?: StatusOptions | null, signal?: AbortSignal): Promise<StatusEntry[]>;
  tag(name: string, target: GitObject, tagger: Signature, message: string, force: boolean): string;
  tagAnnotation(name: string, target: GitObject, tagger: Signature, message: string): string;
  tagDelete(name: string): void;
  /** Calls `callback` for each tag while it answers true. */
  tagForeach(callback: (tag: TagVisit) => boolean): void;
  tagLightweight(name: string, target: GitObject, force: boolean): string;
  tagNames(pattern?: string | null): string[];
  treebuilder(tree?: Tree | null): TreeBuilder;
  workdir(): string | null;
}

export declare class Commit {
  private constructor();
  /** Writes an amended copy and answers its id; what is null or left out stays as it is. */
  amend(
    updateRef?: string | null,
    author?: Signature | null,
    committer?: Signature | null,
    messageEncoding?: string | null,
    message?: string | null,
    tree?: Tree | null,
  ): string;
  asObject(): GitObject;
  author(): Signature;
  body(): string | null;
  bodyBytes(): Buffer | null;
  committer(): Signature;
  headerFieldBytes(field: string): Buffer;
  id(): string;
  message(): string | null;
  messageBytes(): Buffer | null;
  messageEncoding(): string | null;
  messageRaw(): string | null;
  messageRawBytes(): Buffer | null;
  parent(index: number): Commit;
  parentCount(): number;
  parentId(index: number): string;
  rawHeader(): string | null;
  rawHeaderBytes(): Buffer | null;
  summary(): string | null;
  summaryBytes(): Buffer | null;
  time(): Date;
  tree(): Tree;
  treeId(): string;
}

export declare class Tree {
  private constructor();
  entries(): TreeIter;
  get(index: number): TreeEntry | null;
  getId(id: string): TreeEntry | null;
  getName(name: string): TreeEntry | null;
  getPath(path: string): TreeEntry | null;
  id(): string;
  isEmpty(): boolean;
  size(): number;
}

/** The entries of a tree, in order. */
export declare class TreeIter implements IterableIterator<TreeEntry> {
  private constructor();
  next(): IteratorResult<TreeEntry, undefined>;
  return(value?: unknown): IteratorResult<TreeEntry, undefined>;
  throw(error?: unknown): IteratorResult<TreeEntry, undefined>;
  [Symbol.iterator](): TreeIter;
}

export declare class TreeEntry {
  private constructor();
  id(): string;
  name(): string;
  nameBytes(): Buffer;
  toObject(repository: Repository): GitObject;
}

export interface TreeBuilderEntry {
  oid: string;
  filemode: number;
}

export declare class TreeBuilder {
  private constructor();
  clear(): void;
  get(name: string): TreeBuilderEntry | null;
  /** `mode` is a Git file mode such as 0o100644. */
  insert(name: string, id: string, mode: number): void;
  isEmpty(): boolean;
  len(): number;
  remove(name: string): void;
  /** Writes the tree and answers its id. */
  write(): string;
}

export declare class Blob {
  private constructor();
  content(): Buffer;
  id(): string;
  isBinary(): boolean;
  size(): number;
}

export declare class Tag {
  private constructor();
  static isValidName(name: string): boolean;
  id(): string;
  message(): string | null;
  messageBytes(): Buffer | null;
  name(): string | null;
  nameBytes(): Buffer;
  peel(): GitObject;
}

export declare class GitObject {
  private constructor();
  id(): string;
  kind(): ObjectType | null;
  peel(kind: ObjectType): GitObject;
  peelToBlob(): Blob;
}

export declare class Signature {
  constructor(name: string, email: string, when: Date);
  static now(name: string, email: string): Signature;
  email(): string | null;
  name(): string | null;
  when(): Date;
}

export declare class Reference {
  private constructor();
  static isValidName(name: string): boolean;
  isBranch(): boolean;
  isNote(): boolean;
  isRemote(): boolean;
  isTag(): boolean;
  kind(): ReferenceType;
  name(): string | null;
  peelToTree(): Tree;
  rename(newName: string, force: boolean, logMessage: string): Reference;
  resolve(): Reference;
  shorthand(): string | null;
  symbolicTarget(): string | null;
  target(): string | null;
  targetPeel(): string | null;
}

export declare class Branch {
  private constructor();
  delete(): void;
  get(): Reference;
  isHead(): boolean;
  name(): string | null;
  referenceName(): string | null;
  upstream(): Branch;
}

/** Commit ids, in the walk's order. */
export declare class RevWalk implements IterableIterator<string> {
  private constructor();
  hide(id: string): this;
  hideGlob(glob: string): this;
  hideHead(): this;
  hideRef(refname: string): this;
  push(id: string): this;
  pushGlob(glob: string): this;
  pushHead(): this;
  pushRange(range: string): this;
  pushRef(refname: string): this;
  reset(): this;
  setSorting(sort: number): this;
  simplifyFirstParent(): this;
  next(): IteratorResult<string, undefined>;
  return(value?: unknown): IteratorResult<string, undefined>;
  throw(error?: unknown): IteratorResult<string, undefined>;
  [Symbol.iterator](): RevWalk;
}

export declare class Index {
  private constructor();
  addAll(pathspecs?: string[] | null, force?: boolean | null): void;
  addPath(path: string): void;
  removePath(path: string): void;
  size(): number;
  updateAll(pathspecs?: string[] | null): void;
  write(): void;
  /** Writes the index as a tree and answers its id. */
  writeTree(): string;
}

export interface ConfigEntry {
  name: string;
  value: string;
  level: ConfigLevel;
}

export declare class Config {
  private constructor();
  static openDefault(): Config;
  entries(pattern?: string | null): ConfigEntry[];
  getBigInt(name: string): bigint;
  getBoolean(name: string): boolean;
  getNumber(name: string): number;
  getString(name: string): string;
  removeEntry(name: string): void;
  setBigInt(name: string, value: bigint): void;
  setBoolean(name: string, value: boolean): void;
  setNumber(name: string, value: number): void;
  setString(name: string, value: string): void;
  snapshot(): Config;
}

export declare class Diff {
  private constructor();
  deltas(): Deltas;
  isSortedIcase(): boolean;
  merge(from: Diff): void;
  toPatch(): Buffer;
}

/** The deltas of a diff, in order. */
export declare class Deltas implements IterableIterator<DiffDelta> {
  private constructor();
  next(): IteratorResult<DiffDelta, undefined>;
  return(value?: unknown): IteratorResult<DiffDelta, undefined>;
  throw(error?: unknown): IteratorResult<DiffDelta, undefined>;
  [Symbol.iterator](): Deltas;
}

export declare class DiffDelta {
  private constructor();
  /** `DiffFlags` bits. */
  flags(): number;
  newFile(): DiffFile;
  numFiles(): number;
  oldFile(): DiffFile;
  status(): Delta;
}

export declare class DiffFile {
  private constructor();
  exists(): boolean;
  id(): string;
  isBinary(): boolean;
  isNotBinary(): boolean;
  isValidId(): boolean;
  mode(): FileMode;
  path(): string | null;
  size(): number;
}

// ----- remotes and transfer

export interface CredentialRequest {
  /** The `CredentialType` bits the server accepts. */
  credType: number;
  url: string;
  username: string;
}

export interface TransferProgress {
  totalObjects: number;
  indexedObjects: number;
  receivedObjects: number;
  localObjects: number;
  totalDeltas: number;
  indexedDeltas: number;
  receivedBytes: number;
}

export interface PushTransferProgress {
  current: number;
  total: number;
  bytes: number;
}

export interface PushUpdate {
  refname: string;
  /** null when the server accepted the update, else its reason. */
  status: string | null;
}

/** A credential, used once. */
export declare class Cred {
  /** The default credential (Negotiate/NTLM single sign-on). */
  constructor();
  static sshKey(username: string, publicKeyPath: string | null | undefined, privateKeyPath: string, passphrase?: string | null): Cred;
  static sshKeyFromAgent(username: string): Cred;
  static sshKeyFromMemory(username: string, publicKey: string | null | undefined, privateKey: string, passphrase?: string | null): Cred;
  static username(username: string): Cred;
  static userpassPlaintext(username: string, password: string): Cred;
  credType(): CredentialType;
  hasUsername(): boolean;
}

/** Functions called during the synchronous transfers. */
export declare class RemoteCallbacks {
  constructor();
  credentials(fn: (request: CredentialRequest) => Cred): this;
  pushTransferProgress(fn: (progress: PushTransferProgress) => unknown): this;
  pushUpdateReference(fn: (update: PushUpdate) => unknown): this;
  transferProgress(fn: (progress: TransferProgress) => unknown): this;
}

export declare class ProxyOptions {
  constructor();
  auto(): this;
  url(url: string): this;
}

/** Settings of one fetch; used once. */
export declare class FetchOptions {
  constructor();
  customHeaders(headers: string[]): this;
  depth(depth: number): this;
  downloadTags(tags: AutotagOption): this;
  followRedirects(redirect: RemoteRedirect): this;
  proxyOptions(proxy: ProxyOptions): this;
  prune(prune: FetchPrune): this;
  remoteCallback(callbacks: RemoteCallbacks): this;
  updateFetchhead(update: boolean): this;
}

/** Settings of one push; used once. */
export declare class PushOptions {
  constructor();
  customHeaders(headers: string[]): this;
  followRedirects(redirect: RemoteRedirect): this;
  packbuilderParallelism(threads: number): this;
  proxyOptions(proxy: ProxyOptions): this;
  remoteCallback(callbacks: RemoteCallbacks): this;
  remotePushOptions(options: string[]): this;
}

export declare class Remote {
  private constructor();
  static isValidName(name: string): boolean;
  connect(direction: Direction): void;
  connected(): boolean;
  defaultBranch(): string;
  disconnect(): void;
  fetch(refspecs: string[], options?: FetchOptions | null): void;
  /** Refuses options that carry RemoteCallbacks. */
  fetchAsync(refspecs: string[], options?: FetchOptions | null, signal?: AbortSignal): Promise<void>;
  name(): string | null;
  push(refspecs: string[], options?: PushOptions | null): void;
  /** Refuses options that carry RemoteCallbacks. */
  pushAsync(refspecs: string[], options?: PushOptions | null, signal?: AbortSignal): Promise<void>;
  pushUrl(): string | null;
  stop(): void;
  updateTips(
    flags: number,
    downloadTags: AutotagOption,
    callbacks?: RemoteCallbacks | null,
    reflogMessage?: string | null,
  ): void;
  url(): string | null;
}

/** Clone settings, then `clone`. */
export declare class RepoBuilder {
  constructor();
  bare(bare: boolean): this;
  branch(name: string): this;
  clone(url: string, path: string): Repository;
  cloneLocal(mode: CloneLocal): this;
  fetchOptions(options: FetchOptions): this;
}

// ----- task classes: the names of the work behind the Async methods

export declare class GitBlameTask {
  private constructor();
}
export declare class GitCloneTask {
  private constructor();
}
export declare class GitCommitTask {
  private constructor();
}
export declare class GitStatusTask {
  private constructor();
}
export declare class GitCreatedDateTask {
  private constructor();
}
export declare class GitModificationTask {
  private constructor();
}
export declare class GitBulkModificationTask {
  private constructor();
}
export declare class GitLastModifiedDateTask {
  private constructor();
}
export declare class GitLatestModifiedDateTask {
  private constructor();
}
export declare class RemoteFetchTask {
  private constructor();
}
export declare class RemotePushTask {
  private constructor();
}
