// Implemented in a following change.
int main(int, char**)
{
  return 0;
}
