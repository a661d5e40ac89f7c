// The gather list of one HTTP tunnel request: part buffers, their lengths
// and the byte count of the body. Parts stand in reverse wire order, since a
// multi-part post writes its parts from the last to the first: the part that
// must go first on the wire is the last of the arrays.
//
// Body on the wire: the bunch header, then one record per message in the
// order added. A record is a 4-byte XDR length (of what follows), the message
// header, and the message's parts from the last to the first.
//
// Arrays and parts are qaw_malloc'd and belong to the bunch; they move to
// another bunch with Attach, without copying.
#pragma once

#include <cstdint>

class CHttpBunch {
 public:
  CHttpBunch() = default;
  ~CHttpBunch() = default;  // the owner calls Free: the arrays may have moved
  CHttpBunch(const CHttpBunch &) = delete;
  CHttpBunch &operator=(const CHttpBunch &) = delete;

  // Appends one message record (the parts are copied): 0, or -1 when
  // nothing was added (the header does not encode, an allocation failed).
  int AddMessage(int n, int *lengths, void **buffers, char *senderId, uint64_t sequence);
  // Reverses the parts into wire order and appends the bunch header as the
  // last part; leaves room for one more part (the HTTP request header).
  // Appends nothing when the header does not encode: 0, or -1 then.
  int Finish(char *sectionName, char *acceptorName, int port);
  // The text itself (now the bunch's) becomes the last part; total stays.
  int AddString(char *text);
  // Takes the three values as they are, releasing nothing it held.
  void Attach(int count, int *lengths, void **buffers);
  // Puts a copy of text in place of the last part; total stays.
  void ReplaceLast(const char *text);

  int GetCount() const { return count; }
  int *GetLengths() const { return lengths; }
  void **GetBuffers() const { return buffers; }
  int GetTotal() const { return total; }

  // Releases the arrays and parts; count and total keep their values.
  void Free();
  // Releases them and empties the bunch.
  void Reset();

 private:
  int count = 0;
  int *lengths = nullptr;
  void **buffers = nullptr;
  int total = 0;
};
